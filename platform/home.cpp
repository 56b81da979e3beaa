/*
 * Locates the program's folders: the home comes from $KORVANE_HOME or from the executable's folder
 * read through /proc/self/exe. A file beside the program is looked for in the current directory
 * first, then in the installed data folder. That data folder is KORVANE_DATA_DIR unless a test
 * override, guarded by a mutex, names another.
 */
#include "platform/home.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/home_for_tests.h"

#include "platform/win32_error_codes.h"

#ifndef KORVANE_DATA_DIR
#define KORVANE_DATA_DIR "/usr/share/korvane"
#endif

namespace {
struct DataFolderOverride {
  std::mutex lock;
  bool set = false;
  std::string folder;
};

DataFolderOverride& Override() {
  static DataFolderOverride* value = new DataFolderOverride;  // outlives every static destructor
  return *value;
}

bool IsPresent(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A lone "/" is kept as it is. For example, "/opt/kv//" becomes "/opt/kv" and "///" becomes "/".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

std::string GetModuleFileName() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink adds no terminating null and cuts a too-long path to the buffer size. So a result
    // that fills the buffer is read again into one twice as large (4096, then 8192).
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
  // No slash also covers the empty path that a failed read returns.
  if (slash == std::string::npos) return std::string(".");
  // An executable in the root, such as "/kv", has "/" as its folder.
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

std::string InstalledDataFolder() {
  DataFolderOverride& override = Override();
  std::lock_guard<std::mutex> lock(override.lock);
  return override.set ? override.folder : std::string(KORVANE_DATA_DIR);
}

std::string ProgramFileFolder(const std::string& relative) {
  if (IsPresent(relative)) return ".";
  const std::string installed = InstalledDataFolder();
  // An empty data folder means there is none, so only the current directory is tried.
  if (!installed.empty() && IsPresent(installed + "/" + relative)) return installed;
  return ".";
}

std::string ProgramFilePath(const std::string& relative) {
  return ProgramFileFolder(relative) + "/" + relative;
}

void SetInstalledDataFolderForTests(const std::string& folder) {
  DataFolderOverride& override = Override();
  std::lock_guard<std::mutex> lock(override.lock);
  override.set = true;
  override.folder = folder;
}

void ClearInstalledDataFolderForTests() {
  DataFolderOverride& override = Override();
  std::lock_guard<std::mutex> lock(override.lock);
  override.set = false;
  override.folder.clear();
}
