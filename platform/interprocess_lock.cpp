/*
 * Acquire takes the thread mutex, opens the name's file on first use and keeps it until
 * destruction, then takes the flock. Release drops both and must run on the acquiring thread.
 */
#include "platform/interprocess_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/home.h"

CInterprocessLock::CInterprocessLock(std::string name) : name_(std::move(name)) {}

CInterprocessLock::~CInterprocessLock() {
  if (fd_ >= 0) ::close(fd_);
}

BOOL CInterprocessLock::Acquire() {
  threads_.lock();
  if (fd_ < 0 && name_.find('/') == std::string::npos && !name_.empty()) {
    const std::string folder = GetHomeFolder() + "/run";
    ::mkdir(folder.c_str(), 0750);
    fd_ = ::open((folder + "/" + name_ + ".held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  }
  if (fd_ < 0) {
    threads_.unlock();
    return FALSE;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      threads_.unlock();
      return FALSE;
    }
  }
  return TRUE;
}

void CInterprocessLock::Release() {
  ::flock(fd_, LOCK_UN);
  threads_.unlock();
}
