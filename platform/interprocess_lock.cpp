#include "platform/interprocess_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/home.h"

CInterprocessLock::CInterprocessLock(std::string name) : m_name(std::move(name)) {}

CInterprocessLock::~CInterprocessLock() {
  if (m_fd >= 0) ::close(m_fd);
}

BOOL CInterprocessLock::Acquire() {
  m_threads.lock();
  if (m_fd < 0 && m_name.find('/') == std::string::npos && !m_name.empty()) {
    const std::string folder = GetHomeFolder() + "/run";
    ::mkdir(folder.c_str(), 0750);
    m_fd = ::open((folder + "/" + m_name + ".held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  }
  if (m_fd < 0) {
    m_threads.unlock();
    return FALSE;
  }
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      m_threads.unlock();
      return FALSE;
    }
  }
  return TRUE;
}

void CInterprocessLock::Release() {
  ::flock(m_fd, LOCK_UN);
  m_threads.unlock();
}
