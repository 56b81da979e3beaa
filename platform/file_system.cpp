#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

BOOL FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? TRUE : FALSE;
}

BOOL ReplaceFileContents(const std::string& path, const std::string& text, std::string* failure) {
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *failure = "Cannot create " + path + ": " + strerror(errno);
    return FALSE;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      *failure = "Cannot write " + path + ": " + strerror(written < 0 ? errno : ENOSPC);
      close(fd);
      unlink(temporary.c_str());
      return FALSE;
    }
    done += static_cast<size_t>(written);
  }
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    *failure = "Cannot write " + path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return FALSE;
  }
  return TRUE;
}
