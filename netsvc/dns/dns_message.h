// CDNSMessage: one DNS message as the DNS service receives it and rewrites it into its reply, on
// a buffer of at most kMaxSize bytes; no sockets inside.
//
// Layout (RFC 1035, every number big-endian):
//   0  ID (16)
//   2  flags: byte 2 bit 7 QR, bits 6-3 OPCODE, bit 2 AA, bit 1 TC, bit 0 RD;
//             byte 3 bit 7 RA, bits 6-4 Z, bits 3-0 RCODE
//   4  QDCOUNT, 6 ANCOUNT, 8 NSCOUNT, 10 ARCOUNT (16 each)
//  12  question: name (length-prefixed labels ending in a zero byte, or a compression pointer:
//      two bytes whose top two bits are set, the other 14 an offset), QTYPE (16), QCLASS (16)
//  ... answer, authority and additional records: name, TYPE, CLASS, TTL (32), RDLENGTH, RDATA
//
// A reply keeps the request's ID, OPCODE, TC, RD and Z bits and its question; what followed the
// question (an EDNS OPT record, say) is cut before the answer goes in, so the reply's counts
// describe its bytes.
//
//   CDNSMessage message(bytes, length);
//   CDNSQuestion question;
//   if (message.ParseQuestion(question)) message.MakeAnswer(question, name, {address});
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// The first question of a message.
struct CDNSQuestion {
  std::string Name;  // labels joined by "."; case kept
  WORD Type = 0;
  WORD Class = 0;
  int End = 0;  // offset just after QCLASS
};

// One record of an answer: an A record (Address set) or a CNAME record (Alias set).
struct CDNSAnswerRecord {
  std::string Owner;
  DWORD Address = 0;  // host order
  std::string Alias;
};

class CDNSMessage {
 public:
  static constexpr int kMaxSize = 1024;
  static constexpr int kHeaderSize = 12;
  // The most steps a name walk takes (labels and pointers together).
  static constexpr int kMaxNameSteps = 255;
  // The longest name text taken from a question.
  static constexpr size_t kMaxNameText = 255;

  // RCODEs.
  static constexpr BYTE kFormatError = 1;
  static constexpr BYTE kServerFailure = 2;
  static constexpr BYTE kNameError = 3;
  static constexpr BYTE kNotImplemented = 4;
  // Types and classes.
  static constexpr WORD kTypeA = 1;
  static constexpr WORD kTypeCNAME = 5;
  static constexpr WORD kClassIN = 1;

  CDNSMessage() = default;
  // The first kMaxSize bytes of data.
  CDNSMessage(const BYTE* data, int length) { Assign(data, length); }
  void Assign(const BYTE* data, int length);

  BYTE* Data() { return bytes_; }
  const BYTE* Data() const { return bytes_; }
  // Valid bytes; 0 means that there is nothing to send.
  int Length() const { return length_; }
  void SetLength(int length);

  WORD Id() const { return Word(0); }
  BYTE Opcode() const { return length_ > 2 ? (bytes_[2] >> 3) & 0x0F : 0; }
  BYTE Rcode() const { return length_ > 3 ? bytes_[3] & 0x0F : 0; }
  WORD QuestionCount() const { return Word(4); }
  WORD AnswerCount() const { return Word(6); }
  WORD AuthorityCount() const { return Word(8); }
  WORD AdditionalCount() const { return Word(10); }

  // Whether the message holds a whole header and at least the bytes that its counts promise
  // (5 per question, 11 per record). Anything else is not worth a reply.
  bool HasPlausibleCounts() const;
  // Reads the first question. FALSE when its name or its type and class lie beyond the valid
  // bytes, when a compression pointer leads anywhere but to a name wholly between the header
  // and the pointer, when the name takes more than kMaxNameSteps steps or grows past
  // kMaxNameText, or when a label holds a zero byte.
  bool ParseQuestion(CDNSQuestion& question) const;

  // An error reply: QR, AA and RA set, that RCODE, no answer, authority or additional
  // records. With a parsed question the message ends after it; without one (cutAt 0) every
  // received byte stays.
  void MakeError(BYTE rcode, int cutAt);
  // An answer: QR, AA and RA set, RCODE 0, the records after the question (every one with TTL
  // 0). FALSE, with the length set to 0 so that nothing is sent, when a name cannot be encoded
  // or the reply would not fit in kMaxSize.
  bool MakeAnswer(const CDNSQuestion& question, const std::vector<CDNSAnswerRecord>& records);

  // The name as length-prefixed labels with its closing zero byte ("a.bb" gives 1 a 2 b b 0;
  // an empty text, or ".", the root's single zero byte; one final "." is allowed). FALSE for an
  // empty label inside, a label longer than 63 bytes or a name longer than 255 bytes.
  static bool EncodeName(const std::string& text, std::string& wire);
  // The name as a log line may show it: bytes below 0x20, 0x7F and above, and "\" as \xNN.
  static std::string Printable(const std::string& name);

 private:
  WORD Word(int at) const;
  void PutWord(int at, WORD value);
  // QR, AA, RA set; RCODE; the three record counts.
  void SetReplyHeader(BYTE rcode, WORD answers);

  BYTE bytes_[kMaxSize] = {};
  int length_ = 0;
};
