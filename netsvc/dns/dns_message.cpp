/*
 * Reads and rewrites one DNS message in place, in a fixed buffer of kMaxSize bytes. Assign and
 * SetLength clamp the valid length to 0..kMaxSize. Word reads big-endian and gives 0 past the
 * valid bytes; PutWord checks nothing and is called only where SetReplyHeader has checked the
 * length. A caller checks HasPlausibleCounts, then ParseQuestion, then calls MakeError or
 * MakeAnswer. Both of these rewrite the header, and MakeAnswer cuts the message after the question
 * and appends the records that EncodeRecord builds with EncodeName.
 */
#include "netsvc/dns/dns_message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr BYTE kQR = 0x80;
constexpr BYTE kAA = 0x04;
constexpr BYTE kRA = 0x80;
constexpr BYTE kPointerBits = 0xC0;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxWireName = 255;
constexpr int kMinQuestion = 5;   // the root name, QTYPE, QCLASS
constexpr int kMinRecord = 11;    // the root name, TYPE, CLASS, TTL, RDLENGTH

void AppendWord(std::string& out, WORD value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Owner, TYPE, CLASS IN, TTL 0, RDLENGTH and the data; FALSE when a name cannot be encoded.
bool EncodeRecord(const CDNSAnswerRecord& record, std::string& out) {
  std::string owner;
  if (!CDNSMessage::EncodeName(record.Owner, owner)) return false;
  std::string data;
  WORD type = CDNSMessage::kTypeA;
  if (!record.Alias.empty()) {
    if (!CDNSMessage::EncodeName(record.Alias, data)) return false;
    type = CDNSMessage::kTypeCNAME;
  } else {
    // The address goes out most significant byte first: 0x0A000001 gives 0A 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8)
      data.push_back(static_cast<char>((record.Address >> shift) & 0xFF));
  }
  out += owner;
  AppendWord(out, type);
  AppendWord(out, CDNSMessage::kClassIN);
  // The 32-bit TTL is written as two zero words.
  AppendWord(out, 0);
  AppendWord(out, 0);
  // RDLENGTH is 4 for an A record, or the encoded alias's length for a CNAME.
  AppendWord(out, static_cast<WORD>(data.size()));
  out += data;
  return true;
}

}  // namespace

void CDNSMessage::Assign(const BYTE* data, int length) {
  length_ = std::clamp(length, 0, kMaxSize);
  // Only the clamped length is copied, so a negative length leaves an empty message and a longer
  // one keeps its first kMaxSize bytes.
  if (length_ > 0) std::memcpy(bytes_, data, static_cast<size_t>(length_));
}

void CDNSMessage::SetLength(int length) { length_ = std::clamp(length, 0, kMaxSize); }

WORD CDNSMessage::Word(int at) const {
  if (at + 2 > length_) return 0;
  return static_cast<WORD>(bytes_[at] << 8 | bytes_[at + 1]);
}

void CDNSMessage::PutWord(int at, WORD value) {
  bytes_[at] = static_cast<BYTE>(value >> 8);
  bytes_[at + 1] = static_cast<BYTE>(value & 0xFF);
}

bool CDNSMessage::HasPlausibleCounts() const {
  if (length_ < kHeaderSize) return false;
  // For example, one question and one additional record promise 12 + 5 + 11 = 28 bytes, so a
  // 27-byte message is refused.
  const long promised = kHeaderSize + static_cast<long>(QuestionCount()) * kMinQuestion +
                        (static_cast<long>(AnswerCount()) + AuthorityCount() + AdditionalCount()) *
                            kMinRecord;
  return promised <= length_;
}

bool CDNSMessage::ParseQuestion(CDNSQuestion& question) const {
  // The question is reset first, so a refusal leaves it empty.
  question = CDNSQuestion{};
  int pos = kHeaderSize;
  int end = -1;  // where the question's own name ends: after its first pointer or its zero byte
  // A pointer leads to a name that lies wholly before the pointer and after the header: names
  // are compressed only against names that came earlier. Each pointer so lowers the bound of
  // what may be read, and every walk ends. (Nothing comes before the first question, so a
  // pointer there is never right; it is read only to refuse it safely.)
  int bound = length_;
  std::string name;
  for (int steps = 0;; ++steps) {
    if (steps >= kMaxNameSteps || pos >= bound) return false;
    const BYTE length = bytes_[pos];
    // Either of the top two bits counts as a pointer, so a length byte of 64 or more is never read
    // as a label.
    if ((length & kPointerBits) != 0) {
      if (pos + 2 > bound) return false;
      // Only the first pointer sets end, because QTYPE and QCLASS follow the question's own bytes,
      // not the bytes at the target.
      if (end < 0) end = pos + 2;
      const int target = (length & ~kPointerBits) << 8 | bytes_[pos + 1];
      // For example, C0 0C at offset 30 gives target 12 and bound 30. A target at or after the
      // pointer is refused, so no byte is ever read twice in one walk.
      if (target < kHeaderSize || target >= pos) return false;
      bound = pos;
      pos = target;
      continue;
    }
    if (length == 0) {
      if (end < 0) end = pos + 1;
      break;
    }
    if (pos + 1 + length > bound) return false;
    const char* label = reinterpret_cast<const char*>(bytes_ + pos + 1);
    // A zero byte inside a label is refused, so the name text holds no embedded NUL that a
    // C-string reader would stop at.
    if (std::memchr(label, '\0', length) != nullptr) return false;
    if (!name.empty()) name.push_back('.');
    name.append(label, length);
    if (name.size() > kMaxNameText) return false;
    pos += 1 + length;
  }
  // QTYPE and QCLASS need four valid bytes after the name.
  if (end + 4 > length_) return false;
  question.Name = std::move(name);
  question.Type = Word(end);
  question.Class = Word(end + 2);
  question.End = end + 4;
  return true;
}

void CDNSMessage::SetReplyHeader(BYTE rcode, WORD answers) {
  // Each header byte is touched only when it is present. OR-ing sets QR and AA and keeps OPCODE,
  // TC and RD.
  if (length_ > 2) bytes_[2] |= kQR | kAA;
  // Masking with 0x70 keeps Z and replaces the old RA and RCODE.
  if (length_ > 3) bytes_[3] = static_cast<BYTE>((bytes_[3] & 0x70) | kRA | (rcode & 0x0F));
  if (length_ >= kHeaderSize) {
    PutWord(6, answers);
    // The authority and additional counts go to 0, because nothing after the question is kept in
    // an answer.
    PutWord(8, 0);
    PutWord(10, 0);
  }
}

void CDNSMessage::MakeError(BYTE rcode, int cutAt) {
  // std::min means cutAt can only shorten the message. A cutAt of 0 keeps every byte.
  if (cutAt > 0) SetLength(std::min(cutAt, length_));
  SetReplyHeader(rcode, 0);
}

bool CDNSMessage::MakeAnswer(const CDNSQuestion& question,
                             const std::vector<CDNSAnswerRecord>& records) {
  std::string appended;
  for (const CDNSAnswerRecord& record : records) {
    if (!EncodeRecord(record, appended)) {
      // Length 0 tells the sender there is nothing to send.
      length_ = 0;
      return false;
    }
  }
  // For example, End 30 plus one A record for "host.lan" (10-byte name + 10 + 4 data = 24) gives
  // 54 bytes, well within kMaxSize.
  if (question.End < kHeaderSize || question.End > length_ ||
      question.End + appended.size() > static_cast<size_t>(kMaxSize)) {
    length_ = 0;
    return false;
  }
  length_ = question.End;
  SetReplyHeader(0, static_cast<WORD>(records.size()));
  std::memcpy(bytes_ + length_, appended.data(), appended.size());
  length_ += static_cast<int>(appended.size());
  return true;
}

bool CDNSMessage::EncodeName(const std::string& text, std::string& wire) {
  wire.clear();
  std::string name = text;
  // Only one final dot is dropped, so "a.b." encodes as "a.b", and "." becomes empty and gives the
  // root.
  if (!name.empty() && name.back() == '.') name.pop_back();
  size_t start = 0;
  // Take "a.bb": the dot at 1 gives label "a" and start 2. find then gives npos, which is clamped
  // to 4, so the label is "bb" and start becomes 5, which ends the loop. "a..b" and ".a" fail on
  // their empty label.
  while (!name.empty() && start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const size_t length = dot - start;
    if (length == 0 || length > kMaxLabel) return false;
    wire.push_back(static_cast<char>(length));
    wire.append(name, start, length);
    start = dot + 1;
  }
  wire.push_back('\0');
  // The 255 bytes include the closing zero byte.
  return wire.size() <= kMaxWireName;
}

std::string CDNSMessage::Printable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // The backslash is escaped too, so a literal "\x" in a name cannot pass for an escape.
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char escaped[5];
      // The five bytes hold "\xNN" and its terminator.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
