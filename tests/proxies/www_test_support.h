// What the WWW proxy's end-to-end tests share: a small origin server on 127.0.0.1 that records
// each request and answers it, a raw client for byte-exact exchanges, the real command-line
// clients (curl, wget, openssl) started with a clean environment, a streaming checksum, and
// the heap in use of the test process (the engine runs in it). Include it after the system's
// socket headers and before the engine's.
#pragma once

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator reports what is in use (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "support/child_process.h"
#include "support/loopback.h"

namespace www_test {

// ---------------------------------------------------------------------------------------------
// Sockets

inline bool SendText(int fd, const std::string& bytes) {
  return SendAll(fd, bytes.data(), bytes.size());
}

// How a connection's receiving side ended.
enum class End { Orderly, Reset, TimedOut };

inline const char* EndName(End end) {
  switch (end) {
    case End::Orderly: return "orderly close";
    case End::Reset: return "reset";
    case End::TimedOut: return "nothing more within the wait (the peer hangs)";
  }
  return "?";
}

// Reads until the peer ends or the socket's receive wait passes.
inline End ReceiveToEnd(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return End::Orderly;
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? End::TimedOut : End::Reset;
    into.append(buffer, static_cast<size_t>(got));
  }
}

struct Reply {
  std::string bytes;
  End end = End::TimedOut;
  bool connected = false;
};

// Connects to the port, sends the parts one after another (with a pause between them so that
// each arrives as a packet of its own), and reads until the other side ends.
inline Reply Exchange(unsigned port, const std::vector<std::string>& parts,
                      int pauseMs = 150, int waitSeconds = 5) {
  Reply reply;
  const int fd = ConnectToLoopback(port, waitSeconds);
  if (fd < 0) return reply;
  reply.connected = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
    if (!SendText(fd, parts[i])) break;
  }
  reply.end = ReceiveToEnd(fd, reply.bytes);
  ::close(fd);
  return reply;
}
inline Reply Exchange(unsigned port, const std::string& request) {
  return Exchange(port, std::vector<std::string>{request});
}

// Sends the request, ends the sending side of the connection (a half-close, as `nc -N` does),
// and reads until the other side ends.
inline Reply HalfClosedExchange(unsigned port, const std::string& request, int waitSeconds = 5) {
  Reply reply;
  const int fd = ConnectToLoopback(port, waitSeconds);
  if (fd < 0) return reply;
  reply.connected = true;
  if (SendText(fd, request)) ::shutdown(fd, SHUT_WR);
  reply.end = ReceiveToEnd(fd, reply.bytes);
  ::close(fd);
  return reply;
}

// Non-printing bytes written as \xNN, so that a failure message shows exactly what went over
// the wire.
inline std::string Visible(const std::string& bytes, size_t limit = 2000) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if ((c < 0x20 && c != '\t') || c >= 0x7F) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// ---------------------------------------------------------------------------------------------
// HTTP text

inline std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first line of a message, without its line end.
inline std::string FirstLine(const std::string& message) {
  const size_t end = message.find_first_of("\r\n");
  return message.substr(0, end);
}

// The header block of a message up to (not including) its blank line; the whole text when it
// has none.
inline std::string HeadOf(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? message : message.substr(0, end);
}

inline std::string BodyOf(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// The values of every header line of that name (without regard to case) in a header block,
// leading blanks removed.
inline std::vector<std::string> HeaderValues(const std::string& head, const std::string& name) {
  std::vector<std::string> values;
  const std::string wanted = Lower(name);
  size_t start = head.find('\n');  // past the request or status line
  while (start != std::string::npos && start + 1 < head.size()) {
    ++start;
    size_t end = head.find('\n', start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos
                                                                     : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == wanted) {
      size_t value = colon + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      values.push_back(line.substr(value));
    }
    start = end;
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Checksums and deterministic bodies

// FNV-1a over a stream of bytes, fed in pieces of any size.
class Checksum {
 public:
  void Add(const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t h = hash_;
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    hash_ = h;
    count_ += n;
  }
  uint64_t Value() const { return hash_; }
  uint64_t Count() const { return count_; }

 private:
  uint64_t hash_ = 1469598103934665603ull;
  uint64_t count_ = 0;
};

// The checksum of a file's bytes; count 0 when it cannot be read.
inline Checksum ChecksumOfFile(const std::string& path) {
  Checksum sum;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return sum;
  std::vector<unsigned char> buffer(1 << 20);
  for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
    sum.Add(buffer.data(), got);
  std::fclose(file);
  return sum;
}

// Fills the buffer with the next bytes of one fixed pseudo-random stream.
class BodyStream {
 public:
  void Fill(unsigned char* into, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      into[i] = static_cast<unsigned char>(state_ >> 24);
    }
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// The bytes of the heap in use by the whole process.
inline long long HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long long>(mallinfo2().uordblks);
#endif
}

// ---------------------------------------------------------------------------------------------
// The origin: a server thread on 127.0.0.1 that takes one request per connection (its header
// block and, with a Content-Length, its body), records it and answers.

struct RecordedRequest {
  std::string head;  // request line and header lines, up to and including the blank line
  std::string body;  // the announced body, and whatever came with its last piece
  bool complete = false;  // the header block ended and the whole announced body came
  // What came after that, until the proxy ended the connection (recorded once it has).
  std::string trailing;
  bool ended = false;  // the proxy's end has come and `trailing` is recorded
};

class LoopbackOrigin {
 public:
  // Writes the answer to the connection; the origin closes it afterwards.
  using Responder = std::function<void(int fd, const RecordedRequest& request)>;

  explicit LoopbackOrigin(std::string response)
      : LoopbackOrigin([response](int fd, const RecordedRequest&) { SendText(fd, response); }) {}
  explicit LoopbackOrigin(Responder responder) : responder_(std::move(responder)) {
    listener_ = ListenOnLoopback(port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackOrigin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackOrigin(const LoopbackOrigin&) = delete;
  LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;

  bool ok() const { return listener_ >= 0; }
  unsigned port() const { return port_; }
  int connections() const { return connections_; }

  std::vector<RecordedRequest> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  // The first recorded request once there is one (an empty record when none came in time).
  RecordedRequest WaitForFirst(int timeoutMs = 5000) {
    WaitUntil([this] { return !Requests().empty(); }, timeoutMs);
    std::vector<RecordedRequest> all = Requests();
    return all.empty() ? RecordedRequest{} : all.front();
  }
  // The same once the proxy has also ended that connection.
  RecordedRequest WaitForFirstEnded(int timeoutMs = 8000) {
    WaitUntil([this] { return !Requests().empty() && Requests().front().ended; }, timeoutMs);
    std::vector<RecordedRequest> all = Requests();
    return all.empty() ? RecordedRequest{} : all.front();
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      SetSocketWaits(fd, 5);
      RecordedRequest request = Read(fd);
      size_t index;
      {
        std::lock_guard<std::mutex> hold(lock_);
        index = requests_.size();
        requests_.push_back(request);
      }
      if (request.complete) responder_(fd, request);
      ::shutdown(fd, SHUT_WR);
      // Whatever else the proxy sends is recorded, up to its end (which lets the peer read
      // the answer before the close: a close with unread bytes resets).
      std::string trailing;
      ReceiveToEnd(fd, trailing);
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_[index].trailing = trailing;
        requests_[index].ended = true;
      }
      ::close(fd);
    }
  }

  static RecordedRequest Read(int fd) {
    RecordedRequest request;
    std::string data;
    char buffer[65536];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        request.head = data;
        return request;
      }
      data.append(buffer, static_cast<size_t>(got));
    }
    request.head = data.substr(0, end + 4);
    request.body = data.substr(end + 4);
    size_t wanted = 0;
    const std::vector<std::string> lengths = HeaderValues(request.head, "Content-Length");
    if (!lengths.empty()) wanted = std::strtoull(lengths.front().c_str(), nullptr, 10);
    while (request.body.size() < wanted) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return request;
      request.body.append(buffer, static_cast<size_t>(got));
    }
    request.complete = true;
    return request;
  }

  Responder responder_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Command-line clients

// The program's path along PATH (then in /usr/sbin and /sbin, for servers), or "" when it is not
// installed; a name with a "/" is taken as the path itself.
inline std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts the program with its output and errors captured and an environment of its own: PATH,
// HOME (so that no user's configuration is read), LC_ALL=C and the extra entries; no proxy
// variable of the test's own environment reaches it.
inline ChildProcess StartTool(const std::vector<std::string>& argv, const std::string& home,
                              const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> args = argv;
  args.at(0) = FindProgram(argv.at(0));
  if (args[0].empty()) return ChildProcess();
  std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH") != nullptr
                                                            ? std::getenv("PATH")
                                                            : "/usr/bin:/bin"),
                                  "HOME=" + home, "LC_ALL=C"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return StartChild(args, &env);
}

// Runs the program to its end: its exit status (-2 when it could not start, -1 when it was
// killed at the time limit), and what it wrote in *output.
inline int RunTool(const std::vector<std::string>& argv, const std::string& home,
                   std::string* output, const std::vector<std::string>& extraEnv = {},
                   int timeoutMs = 30000) {
  ChildProcess child = StartTool(argv, home, extraEnv);
  if (child.pid < 0) return -2;
  return FinishChild(&child, output, timeoutMs);
}

// Reads the running child's output until the text appears in it; false when the child ended
// or the time passed first.
inline bool WaitForOutput(ChildProcess& child, const std::string& text, std::string& seen,
                          int timeoutMs = 10000) {
  const long long deadline = MonotonicMs() + timeoutMs;
  while (seen.find(text) == std::string::npos) {
    const long long left = deadline - MonotonicMs();
    if (left <= 0 || child.output < 0) return false;
    pollfd p{child.output, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char data[4096];
    const ssize_t n = ::read(child.output, data, sizeof data);
    if (n <= 0) return false;
    seen.append(data, static_cast<size_t>(n));
  }
  return true;
}

// A server program that a test starts on a loopback port and that is killed when the object
// goes; problem() is empty while it serves.
class OriginProcess {
 public:
  OriginProcess() = default;
  ~OriginProcess() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      FinishChild(&child_, nullptr, 5000);
    }
  }
  OriginProcess(const OriginProcess&) = delete;
  OriginProcess& operator=(const OriginProcess&) = delete;

  const std::string& problem() const { return problem_; }
  unsigned port() const { return port_; }

 protected:
  // Starts the program and waits until its output shows `ready`.
  void Start(const std::vector<std::string>& argv, const std::string& home,
             const std::string& ready) {
    child_ = StartTool(argv, home);
    if (child_.pid < 0 || !WaitForOutput(child_, ready, output_))
      problem_ = argv.at(0) + " did not start: " + output_;
  }

  ChildProcess child_;
  unsigned port_ = 0;
  std::string output_;
  std::string problem_;
};

// `openssl s_server -www` on a loopback port with a throw-away self-signed certificate made in
// the folder; it answers every TLS connection with a status page.
class TLSOrigin : public OriginProcess {
 public:
  TLSOrigin(const std::string& folder, const std::string& home) {
    const std::string key = folder + "/origin-key.pem";
    const std::string cert = folder + "/origin-cert.pem";
    std::string made;
    if (RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                 "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert},
                home, &made) != 0) {
      problem_ = "openssl req failed: " + made;
      return;
    }
    port_ = FreeLoopbackPort();
    Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert,
           "-key", key, "-www"},
          home, "ACCEPT");
  }
};

}  // namespace www_test
