// The tests' and benchmarks' own plain sockets on 127.0.0.1: the address of a port, a
// listener on a port of the system's choice, a client connection, an accept with a time
// limit, a whole send, and the waits that keep a blocking call from hanging a test. Include
// it before the engine's headers: the system's socket headers define flags that the
// engine's define too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

// 127.0.0.1 and the port.
inline sockaddr_in LoopbackAddress(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Blocking receives and sends on the socket give up after the seconds.
inline void SetSocketWaits(int fd, int seconds) {
  timeval wait{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// A listening socket on 127.0.0.1 at a port of the system's choice, which goes into `port`;
// -1 on failure.
inline int ListenOnLoopback(unsigned& port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port on 127.0.0.1 that nothing listened on a moment ago (for programs that want a port
// number on their command line).
inline unsigned FreeLoopbackPort() {
  unsigned port = 0;
  const int fd = ListenOnLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

// A blocking client socket connected to the port on 127.0.0.1, whose connect, receives and
// sends give up after waitSeconds (never when it is 0). With a source address (another loopback
// address such as "127.0.0.2") the connection comes from there. -1 when it could not connect.
inline int ConnectToLoopback(unsigned port, int waitSeconds = 5, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (waitSeconds > 0) SetSocketWaits(fd, waitSeconds);
  if (source != nullptr) {
    sockaddr_in from = LoopbackAddress(0);
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections on the port on 127.0.0.1 within the wait (a server
// started by the test), trying every 20 ms.
inline bool WaitForLoopbackListener(unsigned port, int milliseconds) {
  for (int waited = 0;; waited += 20) {
    const int fd = ConnectToLoopback(port, 1);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (waited >= milliseconds) return false;
    ::usleep(20000);
  }
}

// The next connection on the listener, or -1 when none comes within the wait.
inline int AcceptWithin(int listener, int milliseconds) {
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, milliseconds) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Sends every byte, however many calls that takes; false when the connection failed first.
inline bool SendAll(int fd, const void* data, size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t sent = ::send(fd, next, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    next += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// A listener on 127.0.0.1 for as long as the object lives; the port is free again once it
// is closed.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) : m_fd(ListenOnLoopback(m_port, backlog)) {}
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return m_fd; }
  unsigned port() const { return m_port; }
  // The next connection, or -1 when none comes within the wait.
  int Accept(int milliseconds = 5000) const { return AcceptWithin(m_fd, milliseconds); }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  unsigned m_port = 0;
  int m_fd;
};

// An origin on 127.0.0.1 that answers one request slowly: it reads the request's head, waits,
// then answers 200 with an empty body. A session through a proxy to it lives at least that long,
// so a console that is slow to write a session's start still finds the session.
class SlowLoopbackOrigin {
 public:
  explicit SlowLoopbackOrigin(int delayMilliseconds = 1500)
      : server_([this, delayMilliseconds] { Serve(delayMilliseconds); }) {}
  ~SlowLoopbackOrigin() {
    server_.join();
    listener_.Close();
  }
  SlowLoopbackOrigin(const SlowLoopbackOrigin&) = delete;
  SlowLoopbackOrigin& operator=(const SlowLoopbackOrigin&) = delete;

  unsigned port() const { return listener_.port(); }

 private:
  void Serve(int delayMilliseconds) {
    const int fd = listener_.Accept(20000);
    if (fd < 0) return;
    SetSocketWaits(fd, 10);
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMilliseconds));
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(fd, reply, sizeof reply - 1);
    ::close(fd);
  }

  LoopbackListener listener_;
  std::thread server_;
};
