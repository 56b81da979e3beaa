// The console's frames and messages as bytes: the reader over a byte source that hands out
// what a connection would, and the message's exact encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/admin_classes.h"
#include "admin/console_frame.h"
#include "admin/kvrcp_message.h"
#include "framework/archive.h"
#include "framework/service.h"

namespace {

// Copies a string's bytes as they are, embedded zeros included when the string was built with an
// explicit length, such as std::string("\x05\x00\x00\x00\x00", 5).
std::vector<BYTE> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A connection's bytes, handed out at most `piece` at a time (0: all that is asked for).
struct Source {
  // The whole byte stream the reader can consume, in order.
  std::vector<BYTE> data;
  // The cap on each call: with piece 3, a request for 5 bytes gets 3, then 2.
  size_t piece = 0;
  // Index of the next byte to hand out; it never passes data.size().
  size_t at = 0;
  // Copies min(length, bytes left, piece) bytes and returns that count, so it returns 0 once the
  // data is used up; a frame cut short therefore ends in a short outcome instead of waiting for
  // more bytes.
  int operator()(void* buffer, int length) {
    size_t n = std::min(static_cast<size_t>(length), data.size() - at);
    if (piece != 0) n = std::min(n, piece);
    std::copy_n(data.begin() + static_cast<long>(at), n, static_cast<BYTE*>(buffer));
    at += n;
    return static_cast<int>(n);
  }
};

// The code goes out as two little-endian bytes and each text as a one-byte length plus its bytes,
// so a message with code 5 and three empty texts is five bytes.
TEST(ConsoleFrameTest, MessageEncodingIsTheCodeAndThreeTexts) {
  CKVRCPMessage empty(5, "");
  EXPECT_EQ(StorePlainPayload(empty), Bytes(std::string("\x05\x00\x00\x00\x00", 5)));
  CKVRCPMessage message(0x1234, "ab", "", std::string(300, 'x'));
  const std::vector<BYTE> payload = StorePlainPayload(message);
  // Counted as 2 for the code, 1+2 for "ab", 1 for "", and 3+300 for the long text (0xFF, then 300
  // as a 16-bit length, then the text): 309 bytes in all.
  ASSERT_EQ(payload.size(), 2u + 3 + 1 + 3 + 300);
  EXPECT_EQ(payload[0], 0x34);
  EXPECT_EQ(payload[1], 0x12);
  EXPECT_EQ(payload[2], 2);
  EXPECT_EQ(payload[6], 0xFF);  // a text of 255 or more: 0xFF and a 16-bit length
  CKVRCPMessage back;
  LoadPlainPayload(payload, back);
  EXPECT_EQ(back.Code, 0x1234);
  EXPECT_EQ(back.Text3, std::string(300, 'x'));

  // A frame is a 4-byte little-endian length and then the payload: 309 = 0x135 gives a header of
  // 0x35, 0x01, 0, 0.
  const std::vector<BYTE> frame = FrameOf(payload);
  EXPECT_EQ(frame.size(), payload.size() + 4);
  EXPECT_EQ(frame[0], payload.size() & 0xFF);
  EXPECT_EQ(frame[1], payload.size() >> 8);
  EXPECT_EQ(frame[2], 0);
  EXPECT_EQ(frame[3], 0);
}

// Each read must take exactly one frame's bytes, because the next call starts where the last one
// stopped.
TEST(ConsoleFrameTest, TheReaderTakesExactlyOneFrameAtATime) {
  const std::vector<BYTE> a = FrameOf(Bytes("first"));
  const std::vector<BYTE> b = FrameOf(Bytes("second!"));
  std::vector<BYTE> both = a;
  both.insert(both.end(), b.begin(), b.end());
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    size_t piece;
    std::vector<FrameRead> outcomes;
    std::vector<std::string> payloads;
  };
  // The length 0x01000001 is read little-endian; it is one over the cap, so the reader fails with
  // kTooLong and leaves the payload empty.
  std::vector<BYTE> oversized = {0x01, 0x00, 0x00, 0x01, 'x'};  // 16 MiB + 1
  // The length 0x01000000 equals the cap and is accepted, so the failure here is the missing
  // payload, not the length.
  std::vector<BYTE> atCap = {0x00, 0x00, 0x00, 0x01};           // 16 MiB exactly, none sent
  const Case cases[] = {
      {"two in one segment", both, 0, {FrameRead::kComplete, FrameRead::kComplete}, {"first", "second!"}},
      {"split in pieces of 3", both, 3, {FrameRead::kComplete, FrameRead::kComplete}, {"first", "second!"}},
      {"zero length", Bytes(std::string(4, '\0')), 0, {FrameRead::kComplete}, {""}},
      {"oversized length", oversized, 0, {FrameRead::kTooLong}, {""}},
      {"length at the cap, payload missing", atCap, 0, {FrameRead::kShortPayload}, {""}},
      {"short header", Bytes("\x05\x00"), 0, {FrameRead::kShortHeader}, {""}},
      {"short payload", Bytes(std::string("\x09\x00\x00\x00" "abc", 7)), 0,
       {FrameRead::kShortPayload}, {""}},
  };
  for (const Case& c : cases) {
    // Each case gets a new Source, so its position starts again at 0.
    Source source{c.bytes, c.piece};
    for (size_t k = 0; k < c.outcomes.size(); ++k) {
      std::vector<BYTE> payload;
      // std::ref passes the source by reference, so its position carries over from the first frame
      // to the second.
      EXPECT_EQ(ReadConsoleFrame(std::ref(source), payload), c.outcomes[k]) << c.name;
      EXPECT_EQ(std::string(payload.begin(), payload.end()), c.payloads[k]) << c.name;
    }
  }
  EXPECT_STREQ(FrameReadFailureText(FrameRead::kShortHeader), "Communications Failure");
  EXPECT_STREQ(FrameReadFailureText(FrameRead::kTooLong), "Memory Allocation Error");
  EXPECT_STREQ(FrameReadFailureText(FrameRead::kShortPayload),
               "Communications Failure - pad payload length");
  // With the second argument true, a short payload gets the same text as a short header.
  EXPECT_STREQ(FrameReadFailureText(FrameRead::kShortPayload, true), "Communications Failure");
}

TEST(ConsoleFrameTest, ATaggedPayloadNamesItsClassAndOnlyTheExpectedOneIsMade) {
  // Registers the classes, so that loading by the class name in the stream can find CKVRCPMessage.
  RegisterAdminClasses();
  CKVRCPMessage message(91, "to", "from", "text");
  const std::vector<BYTE> tagged = StoreTaggedPayload(message);
  // The new-class tag, schema 1, the name.
  ASSERT_GE(tagged.size(), 6u + 13);
  EXPECT_EQ(tagged[0], 0xFF);
  EXPECT_EQ(tagged[1], 0xFF);
  EXPECT_EQ(tagged[2], 1);
  EXPECT_EQ(std::string(tagged.begin() + 6, tagged.begin() + 19), "CKVRCPMessage");
  // A null expected class accepts whatever registered class the tag names.
  std::unique_ptr<CObject> back(LoadTaggedPayload(tagged, nullptr));
  ASSERT_NE(dynamic_cast<CKVRCPMessage*>(back.get()), nullptr);
  EXPECT_EQ(static_cast<CKVRCPMessage*>(back.get())->Text3, "text");
  // The stream names CKVRCPMessage, not the CService that is expected, so loading throws instead
  // of creating the wrong object.
  EXPECT_THROW(LoadTaggedPayload(tagged, RUNTIME_CLASS(CService)), CArchiveException);
  // Two zero bytes carry no new-class tag, so loading throws.
  EXPECT_THROW(LoadTaggedPayload(std::vector<BYTE>{0, 0}, nullptr), CArchiveException);
}

}  // namespace
