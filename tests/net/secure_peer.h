// A second, separate implementation of the secure channel's wire form, for the tests: it shares
// no code with net/secure_channel.* (its own records, MD5 calls, key derivation and cipher) and
// talks over plain POSIX sockets, so that each of the engine's ends is checked against it.
//
// The form it speaks: every record is a length byte N and N bytes. Challenge 1, 13, 0, 1, text,
// 0. Login 1, 13, type, port (4 bytes, little-endian), 2, user, response, computer, user of the
// process (each ended by 0). Verdict 4, 1, 13, 0, code (4 accepted). Response: MD5 (challenge +
// password), each digest byte "%x". Client send key MD5 (challenge + user + password), client
// receive key MD5 (challenge + password + user). Cipher: RC4 from the identity permutation.
#pragma once

#include <arpa/inet.h>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "support/loopback.h"

namespace secure_peer {

using Digest = std::array<uint8_t, 16>;

inline Digest Md5(const std::string& text) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Digest digest{};
  MD5Final(digest.data(), &context);
  return digest;
}

// The login response: the digest's bytes as "%x" each.
inline std::string Response(const std::string& challenge, const std::string& password) {
  std::string text;
  for (uint8_t b : Md5(challenge + password)) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%x", b);
    text += hex;
  }
  return text;
}

// One direction's RC4 state.
class Rc4 {
 public:
  void Key(const Digest& key) {
    for (int n = 0; n < 256; ++n) s_[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
      j = static_cast<uint8_t>(j + s_[n] + key[n % 16]);
      std::swap(s_[n], s_[j]);
    }
    i_ = j_ = 0;
  }
  uint8_t Next() {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
  }
  void Apply(std::string& data) {
    for (char& c : data) c = static_cast<char>(static_cast<uint8_t>(c) ^ Next());
  }

 private:
  uint8_t s_[256] = {};
  uint8_t i_ = 0, j_ = 0;
};

inline std::string Record(const std::string& body) {
  return std::string(1, static_cast<char>(body.size())) + body;
}

inline std::string Challenge(const std::string& text, uint8_t version = 13, uint8_t command = 1) {
  return Record(std::string{1, static_cast<char>(version), 0, static_cast<char>(command)} + text +
                std::string(1, '\0'));
}

inline std::string Verdict(uint8_t code, uint8_t version = 13) {
  return std::string{4, 1, static_cast<char>(version), 0, static_cast<char>(code)};
}

// The fields of a login; Body() lays them out, Record() adds the length byte.
struct Login {
  uint8_t protocol = 1;
  uint8_t version = 13;
  uint8_t type = 2;
  uint32_t port = 0;
  uint8_t command = 2;
  std::string user, response, computer = "peer-host", processUser = "peer-user";

  std::string Body() const {
    std::string b{static_cast<char>(protocol), static_cast<char>(version), static_cast<char>(type)};
    for (int k = 0; k < 4; ++k) b += static_cast<char>((port >> (8 * k)) & 0xFF);
    b += static_cast<char>(command);
    for (const std::string* s : {&user, &response, &computer, &processUser}) {
      b += *s;
      b += '\0';
    }
    return b;
  }
  std::string Record() const { return secure_peer::Record(Body()); }
};

// A blocking TCP end on 127.0.0.1.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Connection() { Close(); }

  static Connection Connect(uint16_t port, int sendBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in to = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return Connection();
    }
    return Connection(fd);
  }

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  uint16_t LocalPort() const {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
    return ntohs(self.sin_port);
  }
  bool Write(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Up to count bytes, waiting at most timeoutMs for each piece; fewer when the peer ends.
  std::string Read(size_t count, int timeoutMs = 5000) {
    std::string data;
    while (data.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - data.size()), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }
  // Everything until the peer ends the connection.
  std::string ReadToEnd(int timeoutMs = 5000) { return Read(1u << 20, timeoutMs); }
  // One record's body; false when the record did not come whole.
  bool ReadRecord(std::string& body) {
    const std::string length = Read(1);
    if (length.size() != 1) return false;
    body = Read(static_cast<uint8_t>(length[0]));
    return body.size() == static_cast<uint8_t>(length[0]);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A listener on 127.0.0.1 at a port of the system's choice.
class Listener {
 public:
  Listener() : listener_(64) {}
  uint16_t port() const { return static_cast<uint16_t>(listener_.port()); }
  Connection Accept(int timeoutMs = 5000) { return Connection(listener_.Accept(timeoutMs)); }

 private:
  LoopbackListener listener_;
};

// The enciphered state of one end after a login, and what the login showed.
struct Session {
  std::string challenge;
  uint8_t verdict = 0;
  Rc4 send, receive;
};

// The client's login over connection: reads the challenge, sends the login with the user,
// password and type, reads the verdict; on acceptance keys the session's two directions. False
// when a record did not come whole or was not the expected kind.
inline bool ClientLogin(Connection& connection, const std::string& user,
                        const std::string& password, uint8_t type, Session& session) {
  std::string body;
  if (!connection.ReadRecord(body) || body.size() < 5 || body[3] != 1) return false;
  const size_t end = body.find('\0', 4);
  if (end == std::string::npos) return false;
  session.challenge = body.substr(4, end - 4);
  Login login;
  login.type = type;
  login.port = connection.LocalPort();
  login.user = user;
  login.response = Response(session.challenge, password);
  if (!connection.Write(login.Record())) return false;
  if (!connection.ReadRecord(body) || body.size() != 4) return false;
  session.verdict = static_cast<uint8_t>(body[3]);
  if (session.verdict == 4) {
    session.send.Key(Md5(session.challenge + user + password));
    session.receive.Key(Md5(session.challenge + password + user));
  }
  return true;
}

// The server's login over connection with the one account it knows: sends the challenge, reads
// the login, answers 4 when the name and response match and 108 otherwise; on acceptance keys
// the session's two directions. False when the login did not come whole.
inline bool ServerLogin(Connection& connection, const std::string& challenge,
                        const std::string& user, const std::string& password, Session& session,
                        Login* received = nullptr) {
  session.challenge = challenge;
  if (!connection.Write(Challenge(challenge))) return false;
  std::string body;
  if (!connection.ReadRecord(body) || body.size() < 8) return false;
  Login login;
  login.protocol = static_cast<uint8_t>(body[0]);
  login.version = static_cast<uint8_t>(body[1]);
  login.type = static_cast<uint8_t>(body[2]);
  login.port = 0;
  for (int k = 3; k >= 0; --k) login.port = (login.port << 8) | static_cast<uint8_t>(body[3 + k]);
  login.command = static_cast<uint8_t>(body[7]);
  std::string* fields[] = {&login.user, &login.response, &login.computer, &login.processUser};
  size_t at = 8;
  for (std::string* field : fields) {
    const size_t end = body.find('\0', at);
    if (end == std::string::npos) return false;
    *field = body.substr(at, end - at);
    at = end + 1;
  }
  if (received != nullptr) *received = login;
  const bool good = login.user == user && login.response == Response(challenge, password);
  session.verdict = good ? 4 : 108;
  if (!connection.Write(Verdict(session.verdict))) return false;
  if (good) {
    session.send.Key(Md5(challenge + password + user));
    session.receive.Key(Md5(challenge + user + password));
  }
  return true;
}

}  // namespace secure_peer
