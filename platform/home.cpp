#include "platform/home.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/win32_error_codes.h"

namespace {
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

std::string GetModuleFileName() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string GetHomeFolder() {
  const char* env = std::getenv("KORVANE_HOME");
  if (env != nullptr && *env != '\0') return StripTrailingSlashes(env);
  std::string exe = GetModuleFileName();
  std::string::size_type slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return exe.substr(0, slash);
}

BOOL SetCurrentDirectory(const std::string& folder) {
  if (chdir(folder.c_str()) != 0) {
    SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kCurrentFolder));
    return FALSE;
  }
  return TRUE;
}
