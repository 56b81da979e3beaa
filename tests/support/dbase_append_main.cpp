// dbase-append: appends numbered records to a dBASE table for ever (or `count` times), each one
// flushed, taking the named history lock around each append as the engine does; tests kill it
// mid-run. Usage: dbase-append TABLE [COUNT]. The table gets fields ID N10 and NAME C20.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dbase_table.h"
#include "platform/interprocess_lock.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string path = argv[1];
  const long count = argc > 2 ? std::atol(argv[2]) : -1;
  CInterprocessLock lock("KV HistoryDB Lock");
  std::string why;
  std::unique_ptr<CDBaseTable> table = CDBaseTable::Open(path, &why);
  if (table == nullptr)
    table = CDBaseTable::Create(path, {{"ID", 'N', 10}, {"NAME", 'C', 20}}, &why);
  if (table == nullptr) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  for (long i = 0; count < 0 || i < count; ++i) {
    CInterprocessLock::Hold hold(lock);
    if (!table->Refresh()) return 1;
    const std::string id = std::to_string(table->RecordCount() + 1);
    if (!table->Append({id, "record " + id}) || !table->Flush()) return 1;
  }
  return 0;
}
