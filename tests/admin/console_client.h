// A console for the tests, written apart from the engine's code: its own login and cipher (the
// test peer of tests/net/secure_peer.h), its own frames and its own encoding of the few records
// the tests read and write, so that the engine's side of the console protocol is checked
// against a second reading of it.
//
// The protocol as this client reads it:
//   frame      4-byte little-endian payload length, then the payload.
//   message    16-bit code, then three texts; a text is a length (one byte below 255; else 0xFF
//              and a 16-bit length; else 0xFF, 0xFFFF and a 32-bit length) and its bytes.
//   exchange   request -> [queued messages] -> 2, or 1, [the command's objects], 3 (or 4).
//   queued     a message followed by the objects its code carries (kObjectsAfter).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/secure_peer.h"

namespace console_client {

// --- Records --------------------------------------------------------------------------------

inline void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void PutU32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}
inline void PutText(std::string& out, const std::string& text) {
  if (text.size() < 255) {
    out += static_cast<char>(text.size());
  } else if (text.size() < 0xFFFE) {
    out += '\xFF';
    PutU16(out, static_cast<uint16_t>(text.size()));
  } else {
    out += '\xFF';
    PutU16(out, 0xFFFF);
    PutU32(out, static_cast<uint32_t>(text.size()));
  }
  out += text;
}

// Reads a record's fields in order; ok() turns false for good at the first short read.
class Fields {
 public:
  explicit Fields(const std::string& data, size_t at = 0) : data_(data), at_(at) {}
  uint8_t U8() { return Need(1) ? static_cast<uint8_t>(data_[at_++]) : 0; }
  uint16_t U16() {
    uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  std::string Text() {
    uint32_t length = U8();
    if (length == 0xFF) {
      length = U16();
      if (length == 0xFFFF) length = U32();
    }
    if (!Need(length)) return "";
    std::string text = data_.substr(at_, length);
    at_ += length;
    return text;
  }
  std::string Rest() const { return ok_ ? data_.substr(at_) : ""; }
  size_t at() const { return at_; }
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && at_ == data_.size(); }

 private:
  bool Need(size_t n) {
    if (ok_ && data_.size() - at_ >= n) return true;
    ok_ = false;
    return false;
  }
  const std::string& data_;
  size_t at_;
  bool ok_ = true;
};

struct Message {
  Message() = default;
  Message(uint16_t c, std::string t1 = "", std::string t2 = "", std::string t3 = "")
      : code(c), text1(std::move(t1)), text2(std::move(t2)), text3(std::move(t3)) {}
  uint16_t code = 0;
  std::string text1, text2, text3;
  std::string Encode() const {
    std::string out;
    PutU16(out, code);
    PutText(out, text1);
    PutText(out, text2);
    PutText(out, text3);
    return out;
  }
  static std::optional<Message> Decode(const std::string& payload) {
    Fields f(payload);
    Message m;
    m.code = f.U16();
    m.text1 = f.Text();
    m.text2 = f.Text();
    m.text3 = f.Text();
    if (!f.AtEnd()) return std::nullopt;
    return m;
  }
};

// Passwords travel through this byte map, its own inverse: byte c at position i becomes
// ((a - (c - 1)) mod 255) + 1 with a = (37 i + 91) mod 255; a zero byte stays zero.
inline std::string Scramble(std::string text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const int c = static_cast<uint8_t>(text[i]);
    if (c == 0) continue;
    const int a = static_cast<int>((37 * i + 91) % 255);
    text[i] = static_cast<char>(((a - (c - 1)) % 255 + 255) % 255 + 1);
  }
  return text;
}

// A user account's record.
struct User {
  std::string name, description, realName, password;
  uint32_t counters[5] = {};
  struct Amount {
    uint32_t status = 0;
    uint32_t high = 0, low = 0;
  } rates[5], opening, closing;
  uint32_t enabled = 1, cannotChangePassword = 0, mustChangePassword = 0, audit = 0;
  uint32_t auditOptions = 0;

  std::string Encode() const {
    std::string out;
    PutText(out, name);
    PutText(out, description);
    PutText(out, realName);
    PutText(out, Scramble(password));
    for (uint32_t c : counters) PutU32(out, c);
    auto amount = [&](const Amount& a) {
      PutU32(out, a.status);
      PutU32(out, a.high);
      PutU32(out, a.low);
    };
    for (const Amount& a : rates) amount(a);
    amount(opening);
    amount(closing);
    for (uint32_t flag : {enabled, cannotChangePassword, mustChangePassword, audit}) PutU32(out, flag);
    PutU32(out, auditOptions);
    return out;
  }
  static std::optional<User> Decode(const std::string& payload) {
    Fields f(payload);
    User u;
    u.name = f.Text();
    u.description = f.Text();
    u.realName = f.Text();
    u.password = Scramble(f.Text());
    for (uint32_t& c : u.counters) c = f.U32();
    auto amount = [&](Amount& a) {
      a.status = f.U32();
      a.high = f.U32();
      a.low = f.U32();
    };
    for (Amount& a : u.rates) amount(a);
    amount(u.opening);
    amount(u.closing);
    for (uint32_t* flag : {&u.enabled, &u.cannotChangePassword, &u.mustChangePassword, &u.audit})
      *flag = f.U32();
    u.auditOptions = f.U32();
    if (!f.AtEnd()) return std::nullopt;
    return u;
  }
};

// The leading fields of a service's record, the rest kept as it came.
struct Service {
  std::string name, description;
  uint32_t port = 0, enabled = 0, runState = 0;
  std::string rest;

  std::string Encode() const {
    std::string out;
    PutText(out, name);
    PutText(out, description);
    PutU32(out, port);
    PutU32(out, enabled);
    PutU32(out, runState);
    return out + rest;
  }
  static std::optional<Service> Decode(const std::string& payload) {
    Fields f(payload);
    Service s;
    s.name = f.Text();
    s.description = f.Text();
    s.port = f.U32();
    s.enabled = f.U32();
    s.runState = f.U32();
    if (!f.ok()) return std::nullopt;
    s.rest = f.Rest();
    return s;
  }
};

// The leading fields of a right's record, the recipients kept as they came.
struct Right {
  uint32_t type = 0;
  std::string description;
  uint32_t includeDefault = 0;
  std::string recipients;

  std::string Encode() const {
    std::string out;
    PutU32(out, type);
    PutText(out, description);
    PutU32(out, includeDefault);
    return out + recipients;
  }
  static std::optional<Right> Decode(const std::string& payload) {
    Fields f(payload);
    Right r;
    r.type = f.U32();
    r.description = f.Text();
    r.includeDefault = f.U32();
    if (!f.ok()) return std::nullopt;
    r.recipients = f.Rest();
    return r;
  }
};

inline std::string Frame(const std::string& payload) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(payload.size()));
  return out + payload;
}

// Object frames that follow a queued message of each code.
inline int ObjectsAfter(uint16_t code) {
  static const std::map<uint16_t, int> kObjects = {
      {11, 1}, {22, 1}, {24, 1}, {25, 1}, {27, 1}, {32, 1}, {34, 1}, {35, 1}, {42, 13},
      {51, 2}, {62, 1}, {71, 1}, {72, 1}, {74, 1}, {75, 1}, {131, 1}, {151, 1}, {161, 1},
      {171, 1}};
  auto it = kObjects.find(code);
  return it == kObjects.end() ? 0 : it->second;
}

// One queued message with the objects that came after it.
struct Notice {
  Message message;
  std::vector<std::string> objects;
};

// What one request got: the first reply (1 or 2), the command's objects, the last reply.
struct Answer {
  uint16_t first = 0;
  std::vector<std::string> objects;
  uint16_t last = 0;
  std::string lastText;
};

// --- The console ------------------------------------------------------------------------------

class Console {
 public:
  // Connects to 127.0.0.1:port (from the local address `from` when given) and logs in; false
  // when the login did not complete (verdict() then says why).
  bool Connect(uint16_t port, const std::string& user, const std::string& password,
               const char* from = nullptr, int receiveBuffer = 0, const char* to = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
      sockaddr_in self{};
      self.sin_family = AF_INET;
      inet_pton(AF_INET, from, &self.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, to, &target.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      close(fd);
      return false;
    }
    connection_ = secure_peer::Connection(fd);
    if (!secure_peer::ClientLogin(connection_, user, password, 2, session_)) return false;
    return session_.verdict == 4;
  }
  uint8_t verdict() const { return session_.verdict; }
  secure_peer::Connection& connection() { return connection_; }

  // Raw bytes, enciphered as the channel wants.
  bool SendBytes(std::string bytes) {
    session_.send.Apply(bytes);
    return connection_.Write(bytes);
  }
  bool SendFrame(const std::string& payload) { return SendBytes(Frame(payload)); }
  bool Send(uint16_t code, const std::string& t1 = "", const std::string& t2 = "",
            const std::string& t3 = "") {
    return SendFrame(Message{code, t1, t2, t3}.Encode());
  }

  // One frame's payload; nullopt when none came whole within the time.
  std::optional<std::string> ReadFrame(int timeoutMs = 5000) {
    std::string header = Take(4, timeoutMs);
    if (header.size() != 4) return std::nullopt;
    const uint32_t length = Fields(header).U32();
    std::string payload = Take(length, timeoutMs);
    if (payload.size() != length) return std::nullopt;
    return payload;
  }
  // One message frame with the objects that follow it as a queued message.
  std::optional<Notice> ReadNotice(int timeoutMs = 5000) {
    auto payload = ReadFrame(timeoutMs);
    if (!payload) return std::nullopt;
    auto message = Message::Decode(*payload);
    if (!message) return std::nullopt;
    Notice notice{*message, {}};
    if (message->code > 5) {
      for (int k = 0; k < ObjectsAfter(message->code); ++k) {
        auto object = ReadFrame(timeoutMs);
        if (!object) return std::nullopt;
        notice.objects.push_back(*object);
      }
    }
    return notice;
  }

  // Sends the request and reads its answer: queued messages before the first reply are kept
  // (notices()); `objects` frames are read after reply 1. Any queued message after the last
  // reply stays unread.
  Answer Request(const Message& request, int objects = 0, int timeoutMs = 5000) {
    Answer answer;
    if (!SendFrame(request.Encode())) return answer;
    return ReadAnswer(objects, timeoutMs);
  }
  Answer ReadAnswer(int objects = 0, int timeoutMs = 5000) {
    Answer answer;
    for (;;) {
      auto payload = ReadFrame(timeoutMs);
      if (!payload) return answer;
      auto message = Message::Decode(*payload);
      if (!message) return answer;
      if (message->code == 1 || message->code == 2) {
        answer.first = message->code;
        break;
      }
      Notice notice{*message, {}};
      for (int k = 0; k < ObjectsAfter(message->code); ++k) {
        auto object = ReadFrame(timeoutMs);
        if (!object) return answer;
        notice.objects.push_back(*object);
      }
      notices_.push_back(notice);
    }
    if (answer.first == 2) return answer;
    for (int k = 0; k < objects; ++k) {
      auto object = ReadFrame(timeoutMs);
      if (!object) return answer;
      answer.objects.push_back(*object);
    }
    auto last = ReadFrame(timeoutMs);
    if (!last) return answer;
    auto message = Message::Decode(*last);
    if (!message) return answer;
    answer.last = message->code;
    answer.lastText = message->text1;
    return answer;
  }

  // The first queued message of that code (with texts matching when given), from those kept
  // or read now; nullopt when none came within the time. Others read meanwhile are kept.
  std::optional<Notice> WaitFor(uint16_t code, const std::string* text1 = nullptr,
                                const std::string* text2 = nullptr, int timeoutMs = 5000) {
    auto matches = [&](const Notice& n) {
      return n.message.code == code && (text1 == nullptr || n.message.text1 == *text1) &&
             (text2 == nullptr || n.message.text2 == *text2);
    };
    for (auto it = notices_.begin(); it != notices_.end(); ++it) {
      if (matches(*it)) {
        Notice found = *it;
        notices_.erase(it);
        return found;
      }
    }
    const long long deadline = Now() + timeoutMs;
    while (Now() < deadline) {
      auto notice = ReadNotice(static_cast<int>(deadline - Now()));
      if (!notice) return std::nullopt;
      if (matches(*notice)) return notice;
      notices_.push_back(*notice);
    }
    return std::nullopt;
  }
  std::vector<Notice>& notices() { return notices_; }

 private:
  static long long Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
  // count deciphered bytes, from what was read ahead first.
  std::string Take(size_t count, int timeoutMs) {
    while (plain_.size() < count) {
      std::string more = connection_.Read(std::min<size_t>(count - plain_.size(), 65536), timeoutMs);
      if (more.empty()) break;
      session_.receive.Apply(more);
      plain_ += more;
    }
    const size_t n = std::min(count, plain_.size());
    std::string out = plain_.substr(0, n);
    if (n == count) plain_.erase(0, n);
    else out.clear();
    return out;
  }

  secure_peer::Connection connection_;
  secure_peer::Session session_;
  std::string plain_;
  std::vector<Notice> notices_;
};

}  // namespace console_client
