/*
 * Names, creates and speaks over one Unix stream socket per service, kept under the home's "run"
 * folder with a lock file path beside it. A service name becomes a lowercase, percent-escaped file
 * name, replaced by a hash when it is too long. MakeAddress then fits the whole path into a socket
 * address. Messages are newline-ended text lines: SendAll writes them, and ReadLine rebuilds them
 * from a LineBuffer under a timeout. Status lines carry the seven SERVICE_STATUS fields as decimal
 * numbers.
 */
#include "platform/service_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace scm {
namespace {

constexpr size_t kMaxFileName = 64;

std::string FileName(const std::string& serviceName) {
  std::string name;
  for (unsigned char c : serviceName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      char hex[4];
      // Each byte outside the kept set becomes three characters, so "My Svc" gives "my%20svc".
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      name += hex;
    }
  }
  // The names "." and ".." would name folders rather than files, so they take the hashed form too.
  if (name.size() <= kMaxFileName && name != "." && name != "..") return name;
  // FNV-1a of the folded name: short, stable, and never equal to an escaped name ("~" is always
  // escaped there).
  uint64_t hash = 1469598103934665603ULL;
  // The hash runs over the escaped name, so names that differ only in case share one file.
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
  char text[24];
  // The result is "~" and 16 hex digits, 17 characters, which fits in text with its terminating
  // NUL.
  std::snprintf(text, sizeof text, "~%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A socket address that reaches `path`. A path that does not fit goes through an O_PATH
// descriptor of its folder (left in *dirFd for the caller to close once bound or connected).
bool MakeAddress(const std::string& path, sockaddr_un* addr, socklen_t* length, int* dirFd) {
  *dirFd = -1;
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  std::string target = path;
  // The path needs room for a terminating NUL as well, so a path exactly as long as sun_path takes
  // the long route.
  if (target.size() >= sizeof addr->sun_path) {
    std::string::size_type slash = path.rfind('/');
    // "/x" has its folder at "/" (slash at 0), and a bare name has it at ".".
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    *dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dirFd < 0) return false;
    // Descriptor numbers belong to this process, so this address is good only while dirFd is open,
    // that is, until the bind or connect.
    target = "/proc/self/fd/" + std::to_string(*dirFd) + "/" + file;
    if (target.size() >= sizeof addr->sun_path) {
      ::close(*dirFd);
      *dirFd = -1;
      errno = ENAMETOOLONG;
      return false;
    }
  }
  target.copy(addr->sun_path, target.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
  return true;
}

// The caller then sees the errno of the failed socket call, not that of the close.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  if (fd >= 0) ::close(fd);
  errno = saved;
}

}  // namespace

std::string RunFolder(const std::string& home) { return home + "/run"; }

std::string ChannelPath(const std::string& home, const std::string& serviceName) {
  return RunFolder(home) + "/" + FileName(serviceName) + ".scm";
}

std::string LockPath(const std::string& home, const std::string& serviceName) {
  return RunFolder(home) + "/" + FileName(serviceName) + ".scm-lock";
}

bool EnsureRunFolder(const std::string& home) {
  // An entry that already exists counts as success.
  if (::mkdir(RunFolder(home).c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

int ListenChannel(const std::string& path) {
  sockaddr_un addr;
  socklen_t length = 0;
  int dirFd = -1;
  if (!MakeAddress(path, &addr, &length, &dirFd)) return -1;
  // The listening socket is non-blocking; the connecting socket below is blocking.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    CloseKeepingErrno(dirFd);
    return -1;
  }
  // Only the lock holder gets here, so a socket file that is still there is a dead manager's.
  ::unlink(addr.sun_path);
  // Because of the short-circuit, listen never runs when bind or chmod fails. chmod leaves the
  // socket to its owner alone, and works through the /proc link as well.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
            ::chmod(addr.sun_path, 0600) == 0 && ::listen(fd, 32) == 0;
  CloseKeepingErrno(dirFd);
  if (!ok) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int ConnectChannel(const std::string& path) {
  sockaddr_un addr;
  socklen_t length = 0;
  int dirFd = -1;
  if (!MakeAddress(path, &addr, &length, &dirFd)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CloseKeepingErrno(dirFd);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length);
  } while (rc != 0 && errno == EINTR);
  CloseKeepingErrno(dirFd);
  if (rc != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text, bool dontWait) {
  size_t sent = 0;
  // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE. With dontWait, a full socket
  // buffer fails the call with EAGAIN, even when part of the text is already sent.
  const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The line is given without its '\n'; an unfinished tail stays in the buffer for the next read.
bool LineBuffer::Next(std::string* line) {
  std::string::size_type end = data_.find('\n');
  if (end == std::string::npos) return false;
  line->assign(data_, 0, end);
  data_.erase(0, end + 1);
  return true;
}

// On false, errno tells why: EMSGSIZE when the buffer overflowed, ETIMEDOUT when poll timed out, 0
// at the end of the stream. The timeout applies to each poll, so data that trickles in can keep
// the call going longer.
bool ReadLine(int fd, LineBuffer* buffer, std::string* line, int timeoutMs) {
  for (;;) {
    if (buffer->Next(line)) return true;
    if (buffer->Overflowed()) {
      errno = EMSGSIZE;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) errno = ETIMEDOUT;
    if (rc <= 0) return false;
    char data[512];
    ssize_t n = ::read(fd, data, sizeof data);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    buffer->Append(data, static_cast<size_t>(n));
  }
}

std::string FormatStatus(const SERVICE_STATUS& s) {
  std::ostringstream out;
  // The seven fields are written in the order ParseStatus reads them back.
  out << s.dwServiceType << ' ' << s.dwCurrentState << ' ' << s.dwControlsAccepted << ' '
      << s.dwWin32ExitCode << ' ' << s.dwServiceSpecificExitCode << ' ' << s.dwCheckPoint << ' '
      << s.dwWaitHint;
  return out.str();
}

bool ParseDword(const std::string& text, DWORD* value) {
  // No sign or space is allowed. Ten digits can still be too large: "4294967296" is refused below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFULL) return false;
  *value = static_cast<DWORD>(v);
  return true;
}

bool ParseStatus(const std::string& text, SERVICE_STATUS* status) {
  SERVICE_STATUS parsed;
  DWORD* fields[] = {&parsed.dwServiceType,
                     &parsed.dwCurrentState,
                     &parsed.dwControlsAccepted,
                     &parsed.dwWin32ExitCode,
                     &parsed.dwServiceSpecificExitCode,
                     &parsed.dwCheckPoint,
                     &parsed.dwWaitHint};
  std::istringstream in(text);
  std::string word;
  for (DWORD* field : fields) {
    // Exactly seven numeric words are needed; *status is left unchanged on any failure.
    if (!(in >> word) || !ParseDword(word, field)) return false;
  }
  // An eighth word makes the whole line invalid.
  if (in >> word) return false;
  *status = parsed;
  return true;
}

void SplitCommand(const std::string& line, std::string* word, std::string* rest) {
  // Only the first space splits: "START a b" gives "START" and "a b", and "STOP" gives an empty
  // rest.
  std::string::size_type space = line.find(' ');
  if (space == std::string::npos) {
    *word = line;
    rest->clear();
  } else {
    *word = line.substr(0, space);
    *rest = line.substr(space + 1);
  }
}

}  // namespace scm
