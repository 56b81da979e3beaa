// The DNS message on buffers: real queries as dig sends them (with its EDNS OPT record, and
// without), the question reader's bounds (pointer loops, names past the end, counts the length
// cannot hold), the error and answer rewrites, and the name codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netsvc/dns/dns_message.h"

namespace {

// Turns each pair of hex digits into one byte, so "ff01" gives 0xFF then 0x01; a last lone digit
// is dropped because the loop needs both characters of a pair.
std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Hands CDNSMessage the vector's bytes and their count narrowed to int, the form its constructor
// takes.
CDNSMessage MessageOf(const std::vector<BYTE>& bytes) {
  return CDNSMessage(bytes.data(), static_cast<int>(bytes.size()));
}

// dig www.office.lan: ID ffcf, RD and AD, one question, one additional record (EDNS OPT with a
// client cookie).
const std::string kDigQuery =
    "ffcf0120000100000000000103777777066f6666696365036c616e000001000100002904d000000000000c000a"
    "0008f25c3861c9ff3a65";
// dig +noedns mail.office.lan MX.
const std::string kDigMXQuery = "6dda01200001000000000000046d61696c066f6666696365036c616e00000f0001";
constexpr int kDigQuestionEnd = 12 + 16 + 4;  // header, 3www6office3lan0, type, class

// The question followed by what a reader of the reply finds after it, walked by the counts.
struct ParsedReply {
  // Stays false unless the walk below ends exactly on the reply's last byte.
  bool ok = false;
  // Stays -1 when the reply is shorter than a 12-byte header.
  int rcode = -1;
  std::vector<std::string> records;  // "A a.b.c.d owner", "CNAME target owner"
};

std::string NameAt(const BYTE* data, int length, int& pos) {
  std::string name;
  while (pos < length && data[pos] != 0) {
    const int n = data[pos];
    if (!name.empty()) name += ".";
    name.append(reinterpret_cast<const char*>(data + pos + 1), n);
    pos += 1 + n;
  }
  // Steps over the terminating zero, which is why pos lands on the type field of a question or
  // record.
  ++pos;
  return name;
}

// Reads the reply as a strict client would: every count must be met exactly by the bytes.
ParsedReply ReadReply(const CDNSMessage& reply) {
  ParsedReply out;
  const BYTE* d = reply.Data();
  const int length = reply.Length();
  if (length < 12) return out;
  // The RCODE is the low four bits of the second flag byte.
  out.rcode = d[3] & 0x0F;
  int pos = 12;
  for (int q = 0; q < reply.QuestionCount(); ++q) {
    NameAt(d, length, pos);
    // Skips the two-byte type and two-byte class after the question's name.
    pos += 4;
  }
  // Answer, authority and additional records are walked as one run in that order, so a count that
  // is too high or too low leaves pos off the end.
  const int records = reply.AnswerCount() + reply.AuthorityCount() + reply.AdditionalCount();
  for (int r = 0; r < records; ++r) {
    const std::string owner = NameAt(d, length, pos);
    // Each record needs 10 fixed bytes after its owner: type, class, a four-byte TTL and RDLENGTH.
    if (pos + 10 > length) return out;
    const int type = d[pos] << 8 | d[pos + 1];
    const int ttl = d[pos + 4] << 24 | d[pos + 5] << 16 | d[pos + 6] << 8 | d[pos + 7];
    const int rdlength = d[pos + 8] << 8 | d[pos + 9];
    pos += 10;
    // Any TTL other than 0, or RDATA running past the end, leaves ok false, so every rewrite must
    // write TTL 0.
    if (ttl != 0 || pos + rdlength > length) return out;
    if (type == 1 && rdlength == 4) {
      out.records.push_back("A " + std::to_string(d[pos]) + "." + std::to_string(d[pos + 1]) + "." +
                            std::to_string(d[pos + 2]) + "." + std::to_string(d[pos + 3]) + " " +
                            owner);
    } else if (type == 5) {
      // The target is read through a copy so that pos moves on by RDLENGTH alone.
      int at = pos;
      out.records.push_back("CNAME " + NameAt(d, length, at) + " " + owner);
    }
    pos += rdlength;
  }
  // Leftover bytes, such as an OPT record that was not cut, make the reply fail here.
  out.ok = pos == length;
  return out;
}

TEST(DNSMessage, ReadsTheQuestionOfRealDigQueries) {
  CDNSQuestion question;
  const CDNSMessage query = MessageOf(FromHex(kDigQuery));
  ASSERT_TRUE(query.HasPlausibleCounts());
  EXPECT_EQ(query.Id(), 0xFFCF);
  EXPECT_EQ(query.Opcode(), 0);
  ASSERT_TRUE(query.ParseQuestion(question));
  EXPECT_EQ(question.Name, "www.office.lan");
  EXPECT_EQ(question.Type, CDNSMessage::kTypeA);
  EXPECT_EQ(question.Class, CDNSMessage::kClassIN);
  // End is the offset just past type and class: 12 + 16 + 4 = 32.
  EXPECT_EQ(question.End, kDigQuestionEnd);

  ASSERT_TRUE(MessageOf(FromHex(kDigMXQuery)).ParseQuestion(question));
  EXPECT_EQ(question.Name, "mail.office.lan");
  EXPECT_EQ(question.Type, 15);
}

TEST(DNSMessage, AnswerGoesRightAfterTheQuestionSoTheEDNSQueryGetsAReplyThatParses) {
  CDNSMessage message = MessageOf(FromHex(kDigQuery));
  CDNSQuestion question;
  ASSERT_TRUE(message.ParseQuestion(question));
  // Each entry gives a name, an address and a CNAME target that is empty for an A record.
  ASSERT_TRUE(message.MakeAnswer(question, {{"www.office.lan", 0x0A010203, ""}}));

  EXPECT_EQ(message.Id(), 0xFFCF);
  EXPECT_EQ(message.Data()[2], 0x80 | 0x04 | 0x01) << "QR, AA, RD kept";
  EXPECT_EQ(message.Data()[3] & 0x80, 0x80) << "RA";
  EXPECT_EQ(message.Data()[3] & 0x20, 0x20) << "the AD bit (one of Z) stays as it came";
  EXPECT_EQ(message.QuestionCount(), 1);
  EXPECT_EQ(message.AnswerCount(), 1);
  EXPECT_EQ(message.AdditionalCount(), 0) << "the OPT record is cut";
  // 32 question bytes, then a 16-byte owner name written out in full, 10 fixed bytes and a 4-byte
  // address make 62, so nothing of the OPT record is left.
  EXPECT_EQ(message.Length(), kDigQuestionEnd + 16 + 10 + 4);
  const ParsedReply reply = ReadReply(message);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.rcode, 0);
  EXPECT_EQ(reply.records, std::vector<std::string>{"A 10.1.2.3 www.office.lan"});
}

TEST(DNSMessage, AliasAnswerCarriesTheCNAMEBeforeTheOfficialNamesAddress) {
  CDNSMessage message = MessageOf(FromHex(kDigQuery));
  CDNSQuestion question;
  ASSERT_TRUE(message.ParseQuestion(question));
  ASSERT_TRUE(message.MakeAnswer(
      question, {{"www.office.lan", 0, "web.office.lan"}, {"web.office.lan", 0xC0A80005, ""}}));
  const ParsedReply reply = ReadReply(message);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.records, (std::vector<std::string>{"CNAME web.office.lan www.office.lan",
                                                     "A 192.168.0.5 web.office.lan"}));
}

TEST(DNSMessage, ErrorReplyKeepsTheQuestionAndDropsTheRest) {
  CDNSMessage message = MessageOf(FromHex(kDigQuery));
  CDNSQuestion question;
  ASSERT_TRUE(message.ParseQuestion(question));
  // Cutting at question.End gives a length of 32, so the OPT record after the question goes.
  message.MakeError(CDNSMessage::kNameError, question.End);
  EXPECT_EQ(message.Length(), kDigQuestionEnd);
  const ParsedReply reply = ReadReply(message);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.rcode, 3);
  // 0x84 covers QR and AA in the first flag byte.
  EXPECT_EQ(message.Data()[2] & 0x84, 0x84);

  // Without a question that could be read every received byte goes back.
  CDNSMessage unread = MessageOf(FromHex(kDigMXQuery));
  const int length = unread.Length();
  // An end of 0 keeps every byte; only the header's flags and RCODE change.
  unread.MakeError(CDNSMessage::kFormatError, 0);
  EXPECT_EQ(unread.Length(), length);
  EXPECT_EQ(unread.Rcode(), 1);
}

TEST(DNSMessage, AnswerThatWouldNotFitLeavesNothingToSend) {
  // A question with a 245-byte name, followed by trailing bytes up to near the limit.
  std::vector<BYTE> bytes = FromHex("123401000001000000000000");
  std::string name;
  for (int i = 0; i < 4; ++i) {
    // Four labels of 60 bytes, each with its length byte, plus the final zero make a 245-byte
    // name, so the question ends at 12 + 245 + 4 = 261.
    bytes.push_back(60);
    for (int j = 0; j < 60; ++j) bytes.push_back('a');
    name += (i ? "." : "") + std::string(60, 'a');
  }
  bytes.push_back(0);
  // Type 1 and class 1, each as two bytes with the high byte first.
  for (BYTE b : {0, 1, 0, 1}) bytes.push_back(b);
  bytes.resize(CDNSMessage::kMaxSize - 200, 0);  // trailing bytes (cut before the answer)
  CDNSMessage message = MessageOf(bytes);
  CDNSQuestion question;
  ASSERT_TRUE(message.ParseQuestion(question));
  EXPECT_EQ(question.Name, name);
  EXPECT_TRUE(message.MakeAnswer(question, {{name, 1, ""}})) << "the trailing bytes are cut first";
  // Four records of a 245-byte name do not fit after the question.
  CDNSMessage full = MessageOf(bytes);
  ASSERT_TRUE(full.ParseQuestion(question));
  // Four records take 4 × (245 + 10 + 4) = 1036 bytes after the 261-byte question, which is more
  // than fits.
  EXPECT_FALSE(full.MakeAnswer(question, {{name, 1, ""}, {name, 2, ""}, {name, 3, ""}, {name, 4, ""}}));
  // A failed rewrite leaves length 0, so the caller has nothing to send.
  EXPECT_EQ(full.Length(), 0);
}

// Questions that must not be read, each with why.
struct BadQuestion {
  const char* why;
  std::string hex;
};

TEST(DNSMessage, QuestionReaderStaysInsideTheBytesAndStopsPointerLoops) {
  // Each case is a header that promises one question, followed by a name that the reader must
  // refuse rather than read outside the buffer or loop.
  const BadQuestion cases[] = {
      {"a pointer to itself", "000100000001000000000000c00c00010001"},
      {"two pointers to each other", "000100000001000000000000c00ec00c00010001"},
      {"a pointer past the end", "000100000001000000000000c3ff00010001"},
      {"a pointer forward, past the question", "00010000000100000000000003777777c01600010001036c616e00"},
      {"a pointer into the header (its flags change in the reply)",
       "00010000000100000000000003777777c00b00010001"},
      {"half a pointer at the end", "000100000001000000000000c0"},
      {"a label longer than what is left", "00010000000100000000000005616263"},
      {"a name without its zero byte", "000100000001000000000000036162"},
      {"no room for type and class", "0001000000010000000000000361626300000100"},
      {"a label holding a zero byte", "000100000001000000000000036100630000010001"},
      {"nothing after the header", "000100000000000000000000"},
  };
  for (const BadQuestion& c : cases) {
    CDNSQuestion question;
    EXPECT_FALSE(MessageOf(FromHex(c.hex)).ParseQuestion(question)) << c.why;
  }
}

TEST(DNSMessage, CountsTheLengthCannotHoldAreImplausible) {
  EXPECT_FALSE(MessageOf(FromHex("0001020304")).HasPlausibleCounts()) << "shorter than a header";
  EXPECT_FALSE(MessageOf(FromHex("000100000002000000000000036162630000010001")).HasPlausibleCounts())
      << "two questions in room for one";
  EXPECT_FALSE(MessageOf(FromHex("00010000000100ff000000000000010001")).HasPlausibleCounts())
      << "255 answers promised";
  // A bare header with all counts zero promises nothing, so it is plausible.
  EXPECT_TRUE(MessageOf(FromHex("000100000000000000000000")).HasPlausibleCounts());
}

TEST(DNSMessage, EncodesNamesAsLabels) {
  std::string wire;
  // Three labels take 1+1, 1+2 and 1+3 bytes, and the closing zero makes 10.
  ASSERT_TRUE(CDNSMessage::EncodeName("a.bb.ccc", wire));
  EXPECT_EQ(wire, std::string("\x01" "a" "\x02" "bb" "\x03" "ccc", 9) + std::string(1, '\0'));
  ASSERT_TRUE(CDNSMessage::EncodeName("", wire));
  EXPECT_EQ(wire, std::string(1, '\0'));
  // The trailing dot adds no empty label: 4host3lan0 is 10 bytes.
  ASSERT_TRUE(CDNSMessage::EncodeName("host.lan.", wire));
  EXPECT_EQ(wire.size(), 10u);
  // An empty label between two dots cannot be written.
  EXPECT_FALSE(CDNSMessage::EncodeName("a..b", wire));
  // 64 characters is one more than a label may hold.
  EXPECT_FALSE(CDNSMessage::EncodeName(std::string(64, 'x'), wire));
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'x') + ".";
  // Five 60-character labels encode to 5 × 61 + 1 = 306 bytes, beyond the 255-byte limit on a wire
  // name.
  EXPECT_FALSE(CDNSMessage::EncodeName(long_name, wire));
}

TEST(DNSMessage, PrintableEscapesControlBytes) {
  // CR, LF, backslash and DEL become \x with two uppercase hex digits, while '%' and letters pass
  // through unchanged.
  EXPECT_EQ(CDNSMessage::Printable("a\r\nb%s\\\x7f"), "a\\x0D\\x0Ab%s\\x5C\\x7F");
}

}  // namespace
