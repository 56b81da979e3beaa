/*
 * Checks the byte layout of the dial-up monitor's datagrams from BuildDialStateMessage and
 * BuildHangUpRefusal, and which hang-up requests ParseHangUpRequest accepts. Expected bytes are
 * written as lowercase hex and compared whole, so any change to a field's order or width shows as
 * a mismatch. Hex turns a message's output buffer into that text, and Bytes turns a raw string,
 * embedded NULs included, into the byte vector the parser reads.
 */
#include "admin/dial_state_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ras_api.h"

namespace {

// Each byte becomes two digits, high nibble first: 0x5a gives '5' then 'a', so the text is twice
// size long.
std::string Hex(const BYTE* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

std::string Hex(const CBinaryMessage& message) {
  return Hex(message.GetOutData(), message.GetOutLength());
}

std::vector<BYTE> Bytes(const std::string& raw) { return std::vector<BYTE>(raw.begin(), raw.end()); }

TEST(DialStateMessageTest, StateMessagesByteForByte) {
  CBinaryMessage message;
  BuildDialStateMessage(message, RASCS_Connected, 0, "Provider", "", TRUE);
  EXPECT_EQ(Hex(message), "001d000000000000" "00002000" "00000000" "50726f766964657200" "00000001");
  BuildDialStateMessage(message, RASCS_Disconnected, 0, "Provider", "", TRUE);
  EXPECT_EQ(Hex(message), "0019000000000000" "00002001" "00000000" "50726f766964657200");
  // A progress step while pending carries no text; an error carries the system's.
  BuildDialStateMessage(message, RASCS_Authenticate, PENDING, "P", "ignored", TRUE);
  EXPECT_EQ(Hex(message), "0012000000000000" "00000005" "00000258" "5000");
  BuildDialStateMessage(message, RASCS_Authenticate, 678, "P", "No answer.", FALSE);
  EXPECT_EQ(Hex(message), "001d000000000000" "00000005" "000002a6" "5000" "4e6f20616e737765722e00");
  BuildDialStateMessage(message, RASCS_Connected, 0, "P", "", FALSE);
  // Only the last four bytes are checked here: with the final argument FALSE they are all zero,
  // where TRUE gave 00000001 above.
  EXPECT_EQ(Hex(message).substr(Hex(message).size() - 8), "00000000");
}

TEST(DialStateMessageTest, LongTextsAreCutToFitTheMessage) {
  CBinaryMessage message;
  BuildDialStateMessage(message, RASCS_Connected, 691, std::string(300, 'e'),
                        std::string(512, 't'), TRUE);
  // Texts too long are cut so the message fills exactly kMaxMessageSize and never more.
  EXPECT_EQ(message.GetOutLength(), CBinaryMessage::kMaxMessageSize);
  const std::string hex = Hex(message);
  EXPECT_EQ(hex.substr(hex.size() - 8), "00000001");  // the flag always fits
  // Even a provider name alone past the limit gives a message of exactly the maximum size.
  BuildDialStateMessage(message, RASCS_Disconnected, 0, std::string(2000, 'e'), "", TRUE);
  EXPECT_EQ(message.GetOutLength(), CBinaryMessage::kMaxMessageSize);
}

TEST(DialStateMessageTest, HangUpRequestsAndRefusals) {
  struct Row {
    const char* name;
    std::string datagram;
    bool accepted;
    std::string entry;
  };
  const std::string name255(255, 'n');
  // Each datagram is built with an explicit byte count because it contains NUL bytes; the count
  // must equal the literal's length.
  const std::vector<Row> rows = {
      {"request", std::string("\x00\x11\x00\x00\x12\x34\x00\x01Provider\x00", 17), true,
       "Provider"},
      {"reply flag set", std::string("\x00\x11\x00\x01\x12\x34\x00\x01Provider\x00", 17), false, ""},
      {"another type", std::string("\x00\x11\x00\x00\x12\x34\x00\x00Provider\x00", 17), false, ""},
      {"shorter than its length", std::string("\x00\x11\x00\x00\x12\x34\x00\x01Prov", 12), false,
       ""},
      {"length below a header", std::string("\x00\x04\x00\x00", 4), false, ""},
      {"name without its NUL", std::string("\x00\x0a\x00\x00\x12\x34\x00\x01PP", 10), false, ""},
      {"a name of 255", std::string("\x01\x08\x00\x00\x00\x01\x00\x01", 8) + name255 + '\0', true,
       name255},
      {"a name of 256 matches nothing",
       std::string("\x01\x09\x00\x00\x00\x01\x00\x01", 8) + name255 + "n" + '\0', true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<BYTE> bytes = Bytes(row.datagram);
    // Rejected rows don't check entry; accepted rows compare it, and the 256-character name is
    // accepted yet leaves it empty.
    std::string entry = "unchanged";
    WORD id = 0;
    EXPECT_EQ(ParseHangUpRequest(bytes.data(), bytes.size(), entry, id) != 0, row.accepted);
    if (row.accepted) {
      EXPECT_EQ(entry, row.entry);
    }
  }
  // The first row is parsed again for its id, which the refusal must carry back: 1234 appears in
  // both.
  const std::vector<BYTE> request = Bytes(rows[0].datagram);
  std::string entry;
  WORD id = 0;
  ASSERT_TRUE(ParseHangUpRequest(request.data(), request.size(), entry, id));
  CBinaryMessage refusal;
  BuildHangUpRefusal(refusal, id);
  EXPECT_EQ(Hex(refusal), "00080001123400ff");
}

}  // namespace
