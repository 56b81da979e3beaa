// What the streaming proxies' tests share: the test's own encodings of big-endian numbers, a
// scripted datagram peer on a loopback address, and a service of type T launched on
// 127.0.0.1 at a port of the system's choice that admits everyone. The peers here are written
// from the protocols, not from the engine's classes. Include it after the system's socket
// headers and before the engine's (through line_proxy_test_support.h).
#pragma once

#include "proxies/line_proxy_test_support.h"
#include "support/datagram_echo.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace streaming_test {

inline std::string BE16(uint32_t v) {
  return std::string{static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}
inline std::string BE32(uint32_t v) {
  return BE16(v >> 16) + BE16(v & 0xFFFF);
}
inline uint32_t GetBE16(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s.at(at))) << 8 |
         static_cast<unsigned char>(s.at(at + 1));
}
inline uint32_t GetBE32(const std::string& s, size_t at) {
  return GetBE16(s, at) << 16 | GetBE16(s, at + 2);
}

// The VDOLive control messages a client sends: a message of a type (its length counts all but
// itself), a counted text padded to a multiple of four, and the proxy request.
namespace vdolive {
inline std::string Message(uint32_t type, const std::string& body) {
  return BE32(static_cast<uint32_t>(4 + body.size())) + BE32(type) + body;
}
inline std::string Counted(const std::string& text) {
  std::string s = BE32(static_cast<uint32_t>(text.size())) + text;
  while (s.size() % 4 != 0) s += '\0';
  return s;
}
inline std::string ProxyRequest(unsigned port, const std::string& host, const std::string& file) {
  return Message(32, BE32(port) + Counted(host) + BE32(static_cast<uint32_t>(file.size())) + file);
}
}  // namespace vdolive

// A RealAudio proxy-protocol command as a player sends it: its length (counting the command
// byte and the payload), the command byte, the payload.
namespace realaudio {
inline std::string Command(uint8_t command, const std::string& payload) {
  return BE16(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(command) + payload;
}
}  // namespace realaudio

// How many lines of the service's log hold the text, and waiting until at least `count` do: a
// test that causes the same line more than once waits for its own, not an earlier one (the log
// thread writes each line a moment after what caused it).
inline size_t LogLinesWith(CService& service, const std::string& text) {
  const std::vector<std::string> lines = LogBodies(service);
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}
inline bool WaitForLogLines(CService& service, const std::string& text, size_t count) {
  return WaitUntil([&] { return LogLinesWith(service, text) >= count; }, kWaitMs);
}

// The scripted peers' datagram sockets.
using DatagramPeer = Datagrams;

// A scripted server's end of an accepted TCP connection: exact reads and whole sends (the
// client's end is a RawClient).
class StreamPeer {
 public:
  explicit StreamPeer(int fd) : fd_(fd) {}
  ~StreamPeer() { Close(); }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) { return SendAll(fd_, bytes.data(), bytes.size()); }
  // Exactly `count` bytes, or what came before the wait passed or the peer ended.
  std::string Read(size_t count, int timeoutMs = 5000) {
    const long long deadline = MonotonicMs() + timeoutMs;
    std::string got;
    while (got.size() < count) {
      const long long left = deadline - MonotonicMs();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char data[4096];
      const size_t want = std::min(sizeof data, count - got.size());
      const ssize_t n = ::recv(fd_, data, want, 0);
      if (n <= 0) break;
      got.append(data, static_cast<size_t>(n));
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace streaming_test
