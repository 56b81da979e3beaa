/*
 * Opens an append-only log file and writes whole strings to it, retrying the open and each write
 * when a signal interrupts them.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::shared_ptr<CLogFile> CLogFile::Open(const std::string& path, std::string* error) {
  int fd;
  // A signal during open gives EINTR; the open is tried again rather than reported as a failure.
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open \"" + path + "\": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it and the shared_ptr is built from
  // new.
  return std::shared_ptr<CLogFile>(new CLogFile(fd, path));
}

CLogFile::CLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

CLogFile::~CLogFile() { close(fd_); }

BOOL CLogFile::Write(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return FALSE;
    }
    if (written == 0) return FALSE;  // no progress: give up rather than spin
    data += written;
    left -= static_cast<size_t>(written);
  }
  return TRUE;
}
