/*
 * Keeps a test's host table and a lookup delay under one mutex. A lookup answers only while a
 * table is set.
 */
#include "platform/host_table_for_tests.h"

#include <strings.h>

#include <mutex>

namespace {

// Keys are ordered with strcasecmp, so names that differ only in case are one key. When they are
// copied in, the first in the given map's order is kept, since insert does not replace.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

std::mutex g_lock;
bool g_set = false;
DWORD g_delay = 0;
std::map<std::string, DWORD, NoCase> g_table;

}  // namespace

void SetHostTableForTests(const std::map<std::string, DWORD>& table) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_table.clear();
  g_table.insert(table.begin(), table.end());
  g_set = true;
}

void ClearHostTableForTests() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_table.clear();
  g_set = false;
  g_delay = 0;
}

void SetHostTableDelayForTests(DWORD milliseconds) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_delay = milliseconds;
}

DWORD HostTableDelayForTests() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_delay;
}

BOOL LookUpInHostTableForTests(const char* name, BOOL* found, DWORD* address) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_set) return FALSE;
  // A null name is looked up as the empty string.
  const auto it = g_table.find(name != nullptr ? name : "");
  *found = it != g_table.end() ? TRUE : FALSE;
  if (*found) *address = it->second;
  return TRUE;
}
