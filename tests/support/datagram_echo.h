// Datagram helpers for tests over loopback: a datagram socket of the test on 127.0.0.1, and a
// target that answers every datagram with "<sender's port>:<datagram>" and remembers whom it
// heard. Include it before the engine's headers (it brings the system's socket headers).
#pragma once

#include <poll.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/loopback.h"

// A datagram socket of the test on 127.0.0.1 (or another loopback address), at a port of the
// system's choice or the one asked for.
class Datagrams {
 public:
  explicit Datagrams(const char* address = "127.0.0.1", unsigned port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound = LoopbackAddress(port);
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
    socklen_t size = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    port_ = ntohs(bound.sin_port);
  }
  ~Datagrams() { ::close(fd_); }
  Datagrams(const Datagrams&) = delete;
  Datagrams& operator=(const Datagrams&) = delete;

  bool bound() const { return bound_; }
  unsigned port() const { return port_; }
  int fd() const { return fd_; }
  void SendTo(unsigned port, const std::string& data) const {
    sockaddr_in address = LoopbackAddress(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
  }
  // The next datagram within the wait, with the port it came from; false when none came.
  bool Receive(std::string& data, unsigned& fromPort, int milliseconds = 3000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) != 1) return false;
    char buffer[9000];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return false;
    data.assign(buffer, static_cast<size_t>(n));
    fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  unsigned port_ = 0;
};

// A target on 127.0.0.1 that answers every datagram with "<sender's port>:<datagram>" and
// remembers the ports it heard from.
class EchoTarget {
 public:
  EchoTarget() : thread_([this] { Serve(); }) {}
  ~EchoTarget() {
    stop_ = true;
    thread_.join();
  }
  unsigned port() const { return socket_.port(); }
  std::set<unsigned> Senders() {
    std::lock_guard<std::mutex> hold(lock_);
    return senders_;
  }
  int count() const { return count_; }

 private:
  void Serve() {
    while (!stop_) {
      std::string data;
      unsigned from = 0;
      if (!socket_.Receive(data, from, 50)) continue;
      {
        std::lock_guard<std::mutex> hold(lock_);
        senders_.insert(from);
      }
      ++count_;
      socket_.SendTo(from, std::to_string(from) + ":" + data);
    }
  }

  Datagrams socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex lock_;
  std::set<unsigned> senders_;
  std::thread thread_;
};
