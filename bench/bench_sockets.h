// What the loopback benchmarks share: client connections without waits, the backend's echo and
// sink servers (one thread per connection) and the wait for a peer program's port. Include it
// after the system's socket headers and tests/support/loopback.h.
//
// Sink protocol: the client sends the count of bytes to follow (8 bytes, little-endian), then
// the bytes; the server answers one byte ("k") once it has them all.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench_sockets {

constexpr size_t kPiece = 256 * 1024;  // what the clients write at a time

// A client connection without waits and without delayed small segments; -1 on failure.
inline int ConnectLoopback(unsigned port) {
  const int fd = ConnectToLoopback(port, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Closes with a reset, so that a connection test leaves no TIME_WAIT behind on the client side.
inline void CloseAbortive(int fd) {
  linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

inline bool ReceiveAll(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t got = ::recv(fd, p, length, 0);
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

inline void ServeEcho(int fd) {
  std::vector<char> buffer(kPiece);
  for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
    if (!SendAll(fd, buffer.data(), static_cast<size_t>(got))) break;
  }
  ::close(fd);
}

inline void ServeSink(int fd) {
  uint64_t left = 0;
  if (ReceiveAll(fd, &left, sizeof left)) {
    std::vector<char> buffer(kPiece);
    while (left > 0) {
      const ssize_t got = ::recv(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()), 0);
      if (got <= 0) break;
      left -= static_cast<uint64_t>(got);
    }
    if (left == 0) SendAll(fd, "k", 1);
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  }
  ::close(fd);
}

// Sends `bytes` into a sink server over fd as its protocol asks and waits for its answer;
// false when a send failed or the sink did not confirm. Leaves fd open.
inline bool SendToSink(int fd, uint64_t bytes) {
  std::vector<char> piece(kPiece, 'z');
  bool ok = SendAll(fd, &bytes, sizeof bytes);
  for (uint64_t left = bytes; ok && left > 0;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    ok = SendAll(fd, piece.data(), now);
    left -= now;
  }
  char answer = 0;
  return ok && ReceiveAll(fd, &answer, 1) && answer == 'k';
}

inline void AcceptInto(int listener, void (*serve)(int)) {
  for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
    std::thread(serve, fd).detach();
}

// An echo server without a thread per connection: `threads` threads, each waiting in an epoll
// instance of its own on the shared listener (woken one at a time) and on the connections it
// accepted; each read is echoed back whole (a blocking send), a connection is closed at its end.
// For connection-rate benchmarks, where the backend's own thread start would otherwise bound
// every way through it alike. Never returns.
inline void ServeEchoEvents(int listener, int threads) {
  const int flags = ::fcntl(listener, F_GETFL);
  ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);  // accepts end when the queue is empty
  const auto serve = [listener] {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listen);
    std::vector<char> buffer(kPiece);
    epoll_event ready[64];
    for (;;) {
      const int count = ::epoll_wait(poller, ready, 64, -1);
      for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == listener) {
          for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr,
                                                   SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = accepted;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &event);
          }
          continue;
        }
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        bool open = got > 0;
        for (size_t sent = 0; open && sent < static_cast<size_t>(got);) {
          const ssize_t now = ::send(fd, buffer.data() + sent, static_cast<size_t>(got) - sent,
                                     MSG_NOSIGNAL);
          if (now > 0) {
            sent += static_cast<size_t>(now);
          } else if (now < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
          } else {
            open = false;
          }
        }
        if (!open) ::close(fd);
      }
    }
  };
  for (int i = 1; i < threads; ++i) std::thread(serve).detach();
  serve();
}

// A port on 127.0.0.1 for a peer program's command line: below the system's range of ephemeral
// ports, so that the connection tests' own client ports, thousands a second, cannot take it
// between this pick and the peer's bind; nothing listens there a moment ago. 0 when none found.
inline unsigned PortForPeer() {
  unsigned low = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &low) != 1) low = 32768;
    std::fclose(range);
  }
  constexpr unsigned kFirst = 10000;
  if (low <= kFirst + 100) return FreeLoopbackPort();
  static std::atomic<unsigned> turn{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned port = kFirst + (turn.fetch_add(7919) % (low - kFirst));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// Whether a connection to the port succeeds within 3 s.
inline bool WaitForPort(unsigned port) {
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

// New connections per second: `clients` threads, each in a loop for `seconds` of open (a
// connected descriptor, or -1), one byte there and back, close with a reset. Failures are
// counted on the standard error.
inline double ConnectionRate(const std::function<int()>& open, int clients, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const Clock::time_point start = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&] {
      while (elapsed() < seconds) {
        const int fd = open();
        char byte = 'x';
        if (fd < 0 || !SendAll(fd, &byte, 1) || !ReceiveAll(fd, &byte, 1)) {
          ++failed;
          if (fd >= 0) ::close(fd);
          continue;
        }
        CloseAbortive(fd);
        ++done;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed > 0) std::fprintf(stderr, "  (%ld connections failed)\n", failed.load());
  return static_cast<double>(done) / elapsed();
}

}  // namespace bench_sockets
