/*
 * Decides on each call whether standard error is the journal by comparing its device and inode
 * with JOURNAL_STREAM.
 */
#include "platform/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char extra = 0;
  // %c catches trailing text: "8:1234" fills 2 fields and is accepted, while "8:1234x" fills 3 and
  // is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat info;
  if (::fstat(STDERR_FILENO, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

void WriteJournalLine(int priority, const std::string& text) {
  std::string line;
  // priority & 7 keeps the level in 0 to 7, so LOG_ERR (3) gives "<3>".
  if (StandardErrorIsJournal()) line = "<" + std::to_string(priority & 7) + ">";
  // This keeps the text from splitting into several journal entries.
  for (char c : text) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  line += '\n';
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}
