// A sink for relay tests: a server on 127.0.0.1 that reads each connection to its end and
// answers with the count and FNV-1a hash of what it read, so that a client sees both that every
// byte arrived unchanged and that its end of sending came through; and the client's side of that
// exchange. Include it after the system's socket headers (support/loopback.h).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "support/loopback.h"

// FNV-1a over a byte stream.
class Fnv {
 public:
  void Add(const char* data, size_t length) {
    for (size_t k = 0; k < length; ++k) {
      hash_ ^= static_cast<uint8_t>(data[k]);
      hash_ *= 1099511628211ull;
    }
    count_ += length;
  }
  std::string Text() const { return std::to_string(count_) + ":" + std::to_string(hash_); }

 private:
  uint64_t hash_ = 1469598103934665603ull;
  uint64_t count_ = 0;
};

// The bytes a client sends: a fixed pseudo-random stream.
inline std::string StreamOf(size_t length) {
  std::string data(length, '\0');
  uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

inline std::string DigestOf(const std::string& data) {
  Fnv fnv;
  fnv.Add(data.data(), data.size());
  return fnv.Text();
}

// The server: "<count>:<hash>" of each connection's bytes, then it closes; it counts the
// connections it took.
class DigestSink {
 public:
  DigestSink() {
    listener_ = ListenOnLoopback(port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~DigestSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  unsigned port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = AcceptWithin(listener_, 50);
      if (fd < 0) continue;
      ++connections_;
      SetSocketWaits(fd, 10);
      Fnv fnv;
      char data[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n <= 0) break;
        fnv.Add(data, static_cast<size_t>(n));
      }
      const std::string answer = fnv.Text();
      SendAll(fd, answer.data(), answer.size());
      ::close(fd);
    }
  }

  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sends everything, ends its sending, and reads what comes back until the peer closes.
inline std::string Exchange(int fd, const std::string& data) {
  std::thread sender([&] {
    SendAll(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::string back;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    back.append(buffer, static_cast<size_t>(n));
  }
  sender.join();
  return back;
}

