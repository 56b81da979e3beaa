#include "platform/file_system.h"

#include <sys/stat.h>

#include <cerrno>

namespace {
DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_ACCESS_DENIED;
  }
}
}  // namespace

BOOL CreateDirectory(const std::string& path) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // mkdir is not interrupted by signals on Linux, so there is nothing to retry.
  if (mkdir(path.c_str(), 0750) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
