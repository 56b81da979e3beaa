// A client-side redirector for the tests and the benchmark, written from the protocol alone
// and apart from the engine's code: its own framing, records and byte order. It logs in (either
// method), asks for outward connections (CONNECT and the link connection from its own endpoint),
// redirected listening sockets (BIND, LISTEN, the ACCEPT hand-over), datagram sockets through
// the UDP relay, socket options, and in forward mode turns local connections into redirected
// ones, so that curl can be driven through the engine.
//
// Wire form it speaks: an 8-byte header (length, flags, id, type; length, flags and type
// big-endian, the id two bytes echoed as they came), then the payload; numbers big-endian,
// strings NUL-terminated. Include it before the engine's headers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrp_peer {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVersion = 0, kAuthenticate = 1, kClientInfo = 2, kLoggedIn = 3, kError = 5,
                   kKeepAlive = 6, kBind = 0x101, kConnect = 0x102, kListen = 0x103,
                   kAccept = 0x104, kCloseSocket = 0x105, kGetHostByName = 0x106,
                   kGetSockOpt = 0x108, kSetSockOpt = 0x109;
constexpr uint32_t kNoHandle = 0xFFFFFFFF;

inline long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// One message as the peer sees it.
struct Message {
  uint16_t flags = 0;
  uint8_t id[2] = {0, 0};
  uint16_t type = 0;
  Bytes payload;
  bool IsReply() const { return (flags & 1) != 0; }
  unsigned Id() const { return id[0] | (id[1] << 8); }  // the engine's ids are little-endian
};

// Builds a payload.
struct Out {
  Bytes bytes;
  Out& U8(uint8_t v) { bytes.push_back(v); return *this; }
  Out& U16(uint16_t v) { U8(v >> 8); return U8(v & 0xFF); }
  Out& U32(uint32_t v) { U16(v >> 16); return U16(v & 0xFFFF); }
  Out& Str(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return U8(0);
  }
  Out& Raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

// Reads a payload; a read past its end gives zeros and sets bad.
struct In {
  const Bytes& bytes;
  size_t at = 0;
  bool bad = false;
  explicit In(const Bytes& b) : bytes(b) {}
  uint32_t Take(int n) {
    if (at + n > bytes.size()) {
      bad = true;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes[at++];
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return Take(4); }
  std::string Str() {
    std::string s;
    while (at < bytes.size() && bytes[at] != 0) s += static_cast<char>(bytes[at++]);
    if (at < bytes.size()) ++at; else bad = true;
    return s;
  }
};

inline std::string DigestOf(const std::string& challenge, const std::string& password) {
  const std::string text = challenge + password;
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t digest[16];
  MD5Final(digest, &context);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  return std::string(hex, 32);
}

inline sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

// A socket of the type bound to 127.0.0.1 at a port of the system's choice; its port in *port.
inline int BoundSocket(int type, uint16_t* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Address(INADDR_LOOPBACK, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return fd;
}

inline bool ConnectTo(int fd, uint32_t address, uint16_t port) {
  sockaddr_in a = Address(address, port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// What BIND and CONNECT answer.
struct SocketReply {
  bool ok = false;  // a reply came
  uint32_t error = 0, handle = 0, address1 = 0, address2 = 0;
  uint16_t port1 = 0, port2 = 0;
};

// An outward connection made through the engine: the link connection, a plain stream.
struct Link {
  int fd = -1;
  SocketReply reply;
};

class Peer {
 public:
  // The login the peer offers and answers with.
  struct Login {
    std::vector<uint8_t> methods{1, 2};
    uint8_t major = 1, minor = 0;
    std::string computer = "PEERPC", logon = "nobody", program = "peer.exe";
    std::string user, password;
    bool wrongDigestFirst = false;  // answers the first challenge with a wrong digest
  };

  Peer() = default;
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connect(uint16_t enginePort) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_fd >= 0 && ConnectTo(m_fd, INADDR_LOOPBACK, enginePort);
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int fd() const { return m_fd; }

  bool SendRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_sendLock);
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  static Bytes Frame(uint16_t type, uint16_t flags, const uint8_t id[2], const Bytes& payload) {
    const size_t length = 8 + payload.size();
    Bytes bytes = {uint8_t(length >> 8), uint8_t(length), uint8_t(flags >> 8), uint8_t(flags),
                   id[0], id[1], uint8_t(type >> 8), uint8_t(type)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  bool Reply(const Message& to, const Bytes& payload) {
    return SendRaw(Frame(to.type, 1, to.id, payload));
  }
  // A request with the peer's next id (big-endian, as the peer counts); returns the id bytes.
  bool Request(uint16_t type, uint16_t flags, const Bytes& payload, uint8_t id[2]) {
    const uint16_t next = ++m_nextId;
    id[0] = uint8_t(next >> 8);
    id[1] = uint8_t(next);
    return SendRaw(Frame(type, flags, id, payload));
  }

  // The next message (KEEPALIVE counted and skipped unless asked for); false when none came in
  // the time or the engine closed.
  bool Receive(Message& message, int timeoutMs = 5000, bool keepAlives = false) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
      if (m_in.size() >= 2) {
        const size_t length = (m_in[0] << 8) | m_in[1];
        if (length < 8) return false;
        if (m_in.size() >= length) {
          message.flags = static_cast<uint16_t>((m_in[2] << 8) | m_in[3]);
          message.id[0] = m_in[4];
          message.id[1] = m_in[5];
          message.type = static_cast<uint16_t>((m_in[6] << 8) | m_in[7]);
          message.payload.assign(m_in.begin() + 8, m_in.begin() + length);
          m_in.erase(m_in.begin(), m_in.begin() + length);
          if (message.type == kKeepAlive && !message.IsReply()) {
            ++m_keepAlives;
            if (!keepAlives) continue;
          }
          return true;
        }
      }
      const long long left = deadline - NowMs();
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t data[4096];
      const ssize_t n = ::recv(m_fd, data, sizeof data, 0);
      if (n <= 0) return false;
      m_in.insert(m_in.end(), data, data + n);
    }
  }
  // Whether the engine closes the connection within the time (messages before it are dropped).
  bool ClosedWithin(int timeoutMs) {
    Message m;
    const long long deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline)
      if (!Receive(m, static_cast<int>(deadline - NowMs()))) return NowMs() < deadline;
    return false;
  }
  // The next message of that type, others kept for no one.
  bool ReceiveType(uint16_t type, Message& message, int timeoutMs = 5000) {
    const long long deadline = NowMs() + timeoutMs;
    while (Receive(message, static_cast<int>(std::max(1LL, deadline - NowMs()))))
      if (message.type == type) return true;
    return false;
  }

  // The whole greeting and login; the messages the engine sent go into seen. True once
  // LOGGEDIN came.
  bool LogIn(const Login& login, std::vector<Message>* seen = nullptr) {
    bool wrongSent = false;
    Message m;
    while (Receive(m)) {
      if (seen != nullptr) seen->push_back(m);
      switch (m.type) {
        case kVersion: {
          Out out;
          out.U8(login.major).U8(login.minor).U8(static_cast<uint8_t>(login.methods.size()));
          for (uint8_t method : login.methods) out.U8(method);
          if (!Reply(m, out.bytes)) return false;
          break;
        }
        case kClientInfo:
          if (!Reply(m, Out().Str(login.computer).Str(login.logon).Str(login.program).bytes))
            return false;
          break;
        case kAuthenticate: {
          In in(m.payload);
          const uint8_t method = in.U8();
          in.U8();
          Out out;
          out.U8(method).U8(0).Str(login.user);
          if (method == 2) {
            const std::string challenge = in.Str();
            m_challenges.push_back(challenge);
            std::string digest = DigestOf(challenge, login.password);
            if (login.wrongDigestFirst && !wrongSent) {
              digest = DigestOf(challenge, login.password + "x");
              wrongSent = true;
            }
            out.Str(digest);
          } else {
            out.Str(login.password);
          }
          if (!Reply(m, out.bytes)) return false;
          break;
        }
        case kLoggedIn: return true;
        case kError: {
          In in(m.payload);
          m_lastError = in.U32();
          if (m_lastError != 3) return false;
          break;
        }
        default: break;
      }
    }
    return false;
  }

  // The reply to the request with those id bytes; ACCEPT commands that arrive meanwhile are
  // answered and their hand-over noted.
  bool AwaitReply(uint16_t type, const uint8_t id[2], Message& reply, int timeoutMs = 5000) {
    const long long deadline = NowMs() + timeoutMs;
    while (Receive(reply, static_cast<int>(std::max(1LL, deadline - NowMs())))) {
      if (reply.IsReply() && reply.type == type && reply.id[0] == id[0] && reply.id[1] == id[1])
        return true;
      if (!reply.IsReply() && reply.type == kAccept) {
        m_accepts.push_back(reply);
        Reply(reply, {});
      }
    }
    return false;
  }
  static SocketReply ReadSocketReply(const Message& m) {
    In in(m.payload);
    SocketReply r;
    r.error = in.U32();
    r.handle = in.U32();
    r.address1 = in.U32();
    r.port1 = in.U16();
    r.address2 = in.U32();
    r.port2 = in.U16();
    r.ok = !in.bad;
    return r;
  }
  // A request whose reply is an error word alone (LISTEN, CLOSESOCKET, SETSOCKOPT); kNoHandle
  // when no reply came.
  uint32_t ErrorRequest(uint16_t type, const Bytes& payload) {
    uint8_t id[2];
    Message reply;
    if (!Request(type, 0, payload, id) || !AwaitReply(type, id, reply)) return kNoHandle;
    In in(reply.payload);
    return in.U32();
  }

  // CONNECT from a fresh local endpoint (forced through the engine unless told), then the link
  // connection from exactly that endpoint. linkFromOther opens the link from another endpoint.
  Link OpenConnection(uint32_t address, uint16_t port, bool force = true,
                      bool linkFromOther = false) {
    Link link;
    uint16_t lspPort = 0;
    const int fd = BoundSocket(SOCK_STREAM, &lspPort);
    if (fd < 0) return link;
    uint8_t id[2];
    Message reply;
    {
      std::lock_guard<std::mutex> lock(m_exchangeLock);
      const Bytes payload = Out()
                                .U8(1)
                                .U32(kNoHandle)
                                .U32(INADDR_LOOPBACK)
                                .U16(lspPort)
                                .U32(address)
                                .U16(port)
                                .bytes;
      if (!Request(kConnect, force ? 2 : 0, payload, id) || !AwaitReply(kConnect, id, reply)) {
        ::close(fd);
        return link;
      }
    }
    link.reply = ReadSocketReply(reply);
    if (!link.reply.ok || link.reply.error != 0 || link.reply.handle == kNoHandle) {
      ::close(fd);
      return link;
    }
    int linkFd = fd;
    if (linkFromOther) {
      ::close(fd);
      uint16_t other = 0;
      linkFd = BoundSocket(SOCK_STREAM, &other);
    }
    if (!ConnectTo(linkFd, link.reply.address2, link.reply.port2)) {
      ::close(linkFd);
      return link;
    }
    link.fd = linkFd;
    return link;
  }

  // BIND of the type for the peer's own endpoint at lspPort; the engine binds 127.0.0.1:0.
  SocketReply Bind(uint8_t type, uint16_t lspPort) {
    uint8_t id[2];
    Message reply;
    const Bytes payload =
        Out().U8(type).U32(INADDR_LOOPBACK).U16(lspPort).U32(INADDR_LOOPBACK).U16(0).bytes;
    if (!Request(kBind, 0, payload, id) || !AwaitReply(kBind, id, reply)) return {};
    return ReadSocketReply(reply);
  }

  // Waits for an ACCEPT command (answering it) and returns its payload's handle; kNoHandle when
  // none came.
  uint32_t AwaitAccept(int timeoutMs = 5000) {
    Message m;
    if (m_accepts.empty()) {
      if (!ReceiveType(kAccept, m, timeoutMs)) return kNoHandle;
      Reply(m, {});
    } else {
      m = m_accepts.front();
      m_accepts.erase(m_accepts.begin());
    }
    In in(m.payload);
    return in.U32();
  }

  // A relay datagram towards the destination through the socket of that handle (the handle in
  // the LSP's own byte order, little-endian).
  static Bytes RelayDatagram(uint32_t handle, uint32_t address, uint16_t port,
                             const std::string& data) {
    Bytes bytes = {uint8_t(handle), uint8_t(handle >> 8), uint8_t(handle >> 16),
                   uint8_t(handle >> 24)};
    Out out;
    out.bytes = bytes;
    out.U32(address).U16(port);
    out.bytes.insert(out.bytes.end(), data.begin(), data.end());
    return out.bytes;
  }

  const std::vector<std::string>& Challenges() const { return m_challenges; }
  uint32_t LastError() const { return m_lastError; }
  int KeepAlives() const { return m_keepAlives; }

 private:
  int m_fd = -1;
  Bytes m_in;
  std::mutex m_sendLock;
  std::mutex m_exchangeLock;  // one CONNECT exchange at a time
  uint16_t m_nextId = 0x100;
  std::vector<std::string> m_challenges;
  std::vector<Message> m_accepts;
  uint32_t m_lastError = 0;
  std::atomic<int> m_keepAlives{0};
};

// Moves one direction from `from` to `to` through a kernel pipe until `from` ends, then ends
// `to`'s sending; false when a send failed.
inline bool SpliceOneWay(int from, int to) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t in = ::splice(from, nullptr, pipeEnds[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (in <= 0) break;
    for (ssize_t left = in; left > 0;) {
      const ssize_t out = ::splice(pipeEnds[0], nullptr, to, nullptr, static_cast<size_t>(left),
                                   SPLICE_F_MOVE);
      if (out <= 0) {
        ok = false;
        break;
      }
      left -= out;
    }
    if (!ok) break;
  }
  ::shutdown(to, SHUT_WR);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  return ok;
}

// Relays both ways between two stream sockets until both directions have ended (or one
// failed, which ends both).
inline void Pump(int a, int b) {
  std::thread back([a, b] {
    if (!SpliceOneWay(b, a)) ::shutdown(b, SHUT_RDWR);
  });
  if (!SpliceOneWay(a, b)) ::shutdown(a, SHUT_RDWR);
  back.join();
}

// Forward mode: every connection to a local port becomes a redirected connection to the target,
// each relayed by threads of its own. Each peer (a logged-in control connection, as each program
// on a client machine has its own) serves one local connection's CONNECT at a time; several
// peers take the waiting connections in parallel.
class Forwarder {
 public:
  Forwarder(Peer& peer, uint32_t targetAddress, uint16_t targetPort)
      : Forwarder(std::vector<Peer*>{&peer}, targetAddress, targetPort) {}
  Forwarder(std::vector<Peer*> peers, uint32_t targetAddress, uint16_t targetPort)
      : m_address(targetAddress), m_port(targetPort) {
    m_listener = BoundSocket(SOCK_STREAM, &m_localPort);
    if (m_listener >= 0) ::listen(m_listener, 1024);
    m_thread = std::thread([this] { Run(); });
    for (Peer* peer : peers) m_workers.emplace_back([this, peer] { Serve(*peer); });
  }
  ~Forwarder() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
    }
    m_waiting.notify_all();
    if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    for (std::thread& worker : m_workers) worker.join();
    for (int fd : m_queue) ::close(fd);
    if (m_listener >= 0) ::close(m_listener);
  }
  uint16_t port() const { return m_localPort; }
  int failures() const { return m_failures; }
  // The error of the first CONNECT that failed (kNoHandle: no reply came).
  uint32_t firstError() const { return m_firstError; }

 private:
  void Run() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int local = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (local < 0) continue;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(local);
      }
      m_waiting.notify_one();
    }
  }
  void Serve(Peer& peer) {
    for (;;) {
      int local = -1;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_waiting.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        local = m_queue.front();
        m_queue.erase(m_queue.begin());
      }
      Link link = peer.OpenConnection(m_address, m_port);
      if (link.fd < 0) {
        if (m_failures++ == 0) m_firstError = link.reply.ok ? link.reply.error : kNoHandle;
        ::close(local);
        continue;
      }
      Peer* control = &peer;
      std::thread([local, link, control] {
        Pump(local, link.fd);
        ::close(local);
        ::close(link.fd);
        // As the application's closesocket would: the engine forgets the socket.
        const uint8_t id[2] = {0xFF, 0xFF};
        control->SendRaw(Peer::Frame(kCloseSocket, 0, id, Out().U32(link.reply.handle).bytes));
      }).detach();
    }
  }

  uint32_t m_address;
  uint16_t m_port;
  uint16_t m_localPort = 0;
  int m_listener = -1;
  std::mutex m_lock;
  std::condition_variable m_waiting;
  std::vector<int> m_queue;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_failures{0};
  std::atomic<uint32_t> m_firstError{0};
  std::thread m_thread;
  std::vector<std::thread> m_workers;
};

}  // namespace wrp_peer
