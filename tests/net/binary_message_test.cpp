/*
 * Tests CBinaryMessage, a framed message with an 8-byte header (a big-endian length that counts
 * the header, then flags, id and type) followed by payload. The tests cover writing fields into
 * the outgoing buffer and reading them back from a received one, and taking a message out of a
 * byte stream that arrives in pieces. They also cover the protocol error thrown for an impossible
 * length, copying a message, and random streams that must keep every read and write within the
 * 512-byte limit. Outgoing and Incoming copy the two buffers so they can be compared whole.
 */
#include "net/binary_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes Outgoing(const CBinaryMessage& m) {
  return Bytes(m.GetOutData(), m.GetOutData() + m.GetOutLength());
}

Bytes Incoming(const CBinaryMessage& m) {
  return Bytes(m.GetInData(), m.GetInData() + m.GetInCount());
}

// A message of `length` bytes: flags 0, id bytes 0xA0 0xB0, type 7, payload 1, 2, 3...
Bytes MessageOfLength(WORD length, BYTE firstPayloadByte = 1) {
  // Length goes high byte first, as the length field is read at 770.
  Bytes bytes = {static_cast<BYTE>(length >> 8), static_cast<BYTE>(length), 0, 0, 0xA0, 0xB0, 0, 7};
  // Payload byte i holds firstPayloadByte + (i - 8), wrapping at 256. For a 512-byte message the
  // payload runs 1, 2, … 255, 0, 1, and so on.
  for (size_t i = 8; i < length; ++i) bytes.push_back(static_cast<BYTE>(firstPayloadByte + i - 8));
  return bytes;
}

// What a socket reader does: keeps the bytes a message did not take and offers them again
// with the next piece; every complete message is collected and the message reset.
std::vector<Bytes> ReceiveInPieces(const Bytes& stream, size_t pieceSize) {
  std::vector<Bytes> messages;
  CBinaryMessage message;
  Bytes pending;
  // A piece shorter than the last stretch of the stream is clipped by the std::min. With 600 as
  // the piece size, the whole stream arrives in one piece.
  for (size_t at = 0; at < stream.size(); at += pieceSize) {
    pending.insert(pending.end(), stream.begin() + at,
                   stream.begin() + std::min(stream.size(), at + pieceSize));
    while (!pending.empty()) {
      size_t taken = 0;
      // Bytes not taken stay in pending, so they are offered again with the next piece. This is
      // needed because a message never takes a lone length byte.
      const BOOL complete = message.AddReceivedData(pending.data(), pending.size(), &taken);
      pending.erase(pending.begin(), pending.begin() + taken);
      // An incomplete message has taken all it can, so the loop waits for the next piece. A
      // complete one may leave several more messages in pending, which the while loop takes in
      // turn.
      if (!complete) break;
      messages.push_back(Incoming(message));
      message.Reset();
    }
  }
  return messages;
}

TEST(BinaryMessage, BuildsTheWireForm) {
  CBinaryMessage m;
  EXPECT_EQ(Outgoing(m), (Bytes{0, 8, 0, 0, 0, 0, 0, 0}));
  const BYTE idBytes[2] = {0x12, 0x34};
  WORD id = 0;
  // memcpy keeps the bytes in memory order, so the id appears on the wire as 0x12 0x34 whatever
  // the host's byte order.
  std::memcpy(&id, idBytes, 2);
  m.SetFlags(0x0100);
  m.SetId(id);
  m.SetType(0x0102);
  EXPECT_TRUE(m.PutBYTE(7));
  EXPECT_TRUE(m.PutWORD(0x0A0B));
  EXPECT_TRUE(m.PutDWORD(0x01020304));
  EXPECT_TRUE(m.PutString("ab"));
  EXPECT_TRUE(m.PutString(std::string()));
  const BYTE raw[2] = {9, 9};
  EXPECT_TRUE(m.PutRaw(raw, 2));
  // 21 = 8 header + 1 BYTE + 2 WORD + 4 DWORD + 3 for "ab" and its NUL + 1 for the empty string's
  // NUL + 2 raw.
  EXPECT_EQ(Outgoing(m), (Bytes{0, 21, 0x01, 0x00, 0x12, 0x34, 0x01, 0x02,  // header
                                7, 0x0A, 0x0B, 1, 2, 3, 4, 'a', 'b', 0, 0, 9, 9}));
}

TEST(BinaryMessage, PutDwordRaisesTheLengthFieldByFour) {
  CBinaryMessage m;
  m.SetLength(100);  // the header field only
  EXPECT_EQ(m.GetOutLength(), 8);
  // Each Put adds its size to the length field rather than setting the field from the bytes held.
  // So the field reads 104 while the buffer holds 12 bytes.
  m.PutDWORD(0x01020304);
  EXPECT_EQ(m.GetOutLength(), 12);
  const Bytes out = Outgoing(m);
  EXPECT_EQ(out[0] << 8 | out[1], 104);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{1, 2, 3, 4}));
}

TEST(BinaryMessage, WritesStopAt512Bytes) {
  CBinaryMessage m;
  const Bytes payload(504, 0x55);
  // 8 header + 504 payload reaches the 512 limit exactly. After that even a one-byte put is
  // refused and leaves the length as it was.
  EXPECT_TRUE(m.PutRaw(payload.data(), payload.size()));
  EXPECT_EQ(m.GetOutLength(), 512);
  EXPECT_FALSE(m.PutBYTE(1));
  EXPECT_FALSE(m.PutString(""));
  EXPECT_EQ(m.GetOutLength(), 512);
  EXPECT_EQ(Outgoing(m)[0] << 8 | Outgoing(m)[1], 512);

  CBinaryMessage almost;
  const Bytes most(500, 1);
  almost.PutRaw(most.data(), most.size());
  // 508 bytes plus "four" and its NUL would make 513. "abc" with its NUL fits at exactly 512.
  EXPECT_FALSE(almost.PutString("four"));  // 5 bytes with its NUL: one too many
  EXPECT_TRUE(almost.PutString("abc"));
  EXPECT_EQ(almost.GetOutLength(), 512);
}

TEST(BinaryMessage, ReadsTheFieldsOfAReceivedMessage) {
  const Bytes wire = {0, 21, 0x01, 0x00, 0x12, 0x34, 0x01, 0x02,
                      7, 0x0A, 0x0B, 1, 2, 3, 4, 'a', 'b', 0, 0, 9, 9};
  CBinaryMessage m;
  size_t taken = 0;
  ASSERT_TRUE(m.AddReceivedData(wire.data(), wire.size(), &taken));
  EXPECT_EQ(taken, wire.size());
  EXPECT_EQ(m.GetLength(), 21);
  EXPECT_EQ(m.GetFlags(), 0x0100);
  EXPECT_EQ(m.GetType(), 0x0102);
  EXPECT_TRUE(m.IsRequest());
  EXPECT_FALSE(m.GetFlagBit1());
  EXPECT_EQ(m.GetBYTE(), 7);
  EXPECT_EQ(m.GetWORD(), 0x0A0B);
  EXPECT_EQ(m.GetDWORD(), 0x01020304u);

  // The size counts the terminating NUL.
  EXPECT_EQ(m.GetStringSize(), 3u);
  char small[2] = {'x', 'x'};
  size_t size = sizeof small;
  // A return of 1 means the buffer is too small, and size is set to the bytes needed. The read
  // position stays put, so the next GetString still sees "ab".
  EXPECT_EQ(m.GetString(small, size), 1);  // does not fit: nothing copied or consumed
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(small[0], 'x');
  char buffer[16];
  size = sizeof buffer;
  EXPECT_EQ(m.GetString(buffer, size), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(m.GetString(), "");
  BYTE raw[2] = {};
  EXPECT_TRUE(m.GetRaw(raw, 2));
  EXPECT_EQ(raw[1], 9);
  EXPECT_FALSE(m.IsReadPastEnd());

  // Past the end: nothing is read and nothing beyond the message is touched.
  EXPECT_EQ(m.GetBYTE(), 0);
  EXPECT_TRUE(m.IsReadPastEnd());
  EXPECT_EQ(m.GetString(), "");
}

TEST(BinaryMessage, ReadsStayInsideTheBytesReceived) {
  CBinaryMessage m;
  const Bytes full = MessageOfLength(20);
  // Only 10 of the 20 announced bytes have arrived, yet the bytes received can already be read. A
  // read beyond them gives 0, just as a read past the message end does.
  ASSERT_FALSE(m.AddReceivedData(full.data(), 10));  // payload bytes 8 and 9 only
  EXPECT_EQ(m.GetWORD(), 0x0102);
  EXPECT_EQ(m.GetDWORD(), 0u);
  EXPECT_TRUE(m.IsReadPastEnd());
  EXPECT_EQ(m.GetBYTE(), 0);

  // A string whose NUL never came ends with the message.
  CBinaryMessage unterminated;
  const Bytes wire = {0, 11, 0, 0, 0, 0, 0, 1, 'x', 'y', 'z'};
  ASSERT_TRUE(unterminated.AddReceivedData(wire.data(), wire.size()));
  // With no NUL, the size still counts one for it: 3 characters + 1.
  EXPECT_EQ(unterminated.GetStringSize(), 4u);
  EXPECT_EQ(unterminated.GetString(), "xyz");
  EXPECT_TRUE(unterminated.IsReadPastEnd());
  // Past the end, the size is 1, the room for an empty string.
  EXPECT_EQ(unterminated.GetStringSize(), 1u);
}

TEST(BinaryMessage, ReplyEchoesIdAndType) {
  struct Case {
    BYTE flags;
    BYTE expectedReplyFlags;
  } cases[] = {{0x00, 0x01}, {0x02, 0x01}, {0x01, 0x00}};  // a reply to a reply keeps flags 0
  for (const Case& c : cases) {
    const Bytes request = {0, 8, 0, c.flags, 0x12, 0x34, 0x00, 0x05};
    CBinaryMessage m;
    ASSERT_TRUE(m.AddReceivedData(request.data(), request.size()));
    EXPECT_EQ(m.IsRequest(), (c.flags & 1) == 0);
    EXPECT_EQ(m.GetFlagBit1(), (c.flags & 2) != 0);
    EXPECT_EQ(Outgoing(m), (Bytes{0, 8, 0, c.expectedReplyFlags, 0x12, 0x34, 0x00, 0x05}))
        << "request flags " << int(c.flags);
  }
}

TEST(BinaryMessage, OneByteIsNotTakenUntilTheLengthIsKnown) {
  const Bytes message = MessageOfLength(20);
  CBinaryMessage m;
  size_t taken = 99;
  // One byte cannot give the length, so none is taken. The caller must keep it and offer it again
  // together with the next byte.
  EXPECT_FALSE(m.AddReceivedData(message.data(), 1, &taken));
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(m.GetInCount(), 0);
  EXPECT_TRUE(m.AddReceivedData(message.data(), message.size(), &taken));
  EXPECT_EQ(taken, 20u);
  EXPECT_EQ(Incoming(m), message);
}

TEST(BinaryMessage, TwoMessagesInOneRead) {
  Bytes read = MessageOfLength(12, 0x10);
  const Bytes second = MessageOfLength(18, 0x20);
  read.insert(read.end(), second.begin(), second.end());
  CBinaryMessage m;
  size_t taken = 0;
  ASSERT_TRUE(m.AddReceivedData(read.data(), read.size(), &taken));
  // Only the first message's 12 bytes are taken. The second waits for Reset and a new call
  // starting at the bytes not taken.
  EXPECT_EQ(taken, 12u);
  EXPECT_EQ(m.GetBYTE(), 0x10);
  m.Reset();
  ASSERT_TRUE(m.AddReceivedData(read.data() + 12, read.size() - 12, &taken));
  EXPECT_EQ(taken, 18u);
  EXPECT_EQ(Incoming(m), second);
}

TEST(BinaryMessage, ReassemblesWhateverThePieces) {
  const std::vector<Bytes> sent = {MessageOfLength(12), MessageOfLength(8),
                                   MessageOfLength(512), MessageOfLength(30)};
  Bytes stream;
  for (const Bytes& s : sent) stream.insert(stream.end(), s.begin(), s.end());
  // Piece sizes of 1 and 7 split the header. 600 is larger than the whole 562-byte stream.
  for (size_t piece : {1u, 2u, 3u, 7u, 30u, 600u}) {
    EXPECT_EQ(ReceiveInPieces(stream, piece), sent) << "pieces of " << piece;
  }
}

TEST(BinaryMessage, ImpossibleLengthsAreProtocolErrors) {
  // 0, 1 and 7 are below the 8-byte header, and 513 and above are beyond the limit. Each throws
  // before any byte is taken.
  for (WORD length : {0, 1, 7, 513, 0x8000, 0xFFFF}) {
    Bytes wire = MessageOfLength(8);
    wire[0] = static_cast<BYTE>(length >> 8);
    wire[1] = static_cast<BYTE>(length);
    CBinaryMessage m;
    size_t taken = 99;
    try {
      m.AddReceivedData(wire.data(), wire.size(), &taken);
      ADD_FAILURE() << "length " << length << " was accepted";
    } catch (const CBinaryMessageException& e) {
      EXPECT_EQ(e.m_nLength, length);
      EXPECT_NE(std::string(e.what()).find(std::to_string(length)), std::string::npos);
    }
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(m.GetInCount(), 0);
  }
  for (WORD length : {8, 512}) {  // the bounds themselves are fine
    const Bytes wire = MessageOfLength(length);
    CBinaryMessage m;
    EXPECT_TRUE(m.AddReceivedData(wire.data(), wire.size())) << length;
  }
}

TEST(BinaryMessage, CopyKeepsBuffersCountsAndPositions) {
  const Bytes wire = MessageOfLength(16, 0x40);
  CBinaryMessage original;
  ASSERT_TRUE(original.AddReceivedData(wire.data(), wire.size()));
  // The first payload byte is read (0x40), and the reply gets 0xBEEF, raising its length to 10.
  original.GetBYTE();
  original.PutWORD(0xBEEF);
  CBinaryMessage copy;
  copy.CopyFrom(original);
  EXPECT_EQ(copy.GetBYTE(), 0x41);  // continues where the original stopped
  EXPECT_EQ(Incoming(copy), wire);
  copy.PutBYTE(1);
  // The copy's reply has flags 1 because the received message was a request (flags 0). It also
  // carries 0xBEEF copied from the original plus its own byte, for 11. The original still holds
  // 10, so the two out buffers are separate.
  EXPECT_EQ(Outgoing(copy), (Bytes{0, 11, 0, 1, 0xA0, 0xB0, 0, 7, 0xBE, 0xEF, 1}));
  EXPECT_EQ(original.GetOutLength(), 10);
}

TEST(BinaryMessage, RandomStreamsAndReadsStayInBounds) {
  // A fixed seed makes every run see the same streams.
  std::mt19937 random(19990607);
  int protocolErrors = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    Bytes stream(random() % 1400);
    for (BYTE& b : stream) b = static_cast<BYTE>(random());
    // Plant plausible length fields now and then so that whole messages complete too.
    for (size_t at = 0; at + 1 < stream.size(); at += 1 + random() % 200) {
      if (random() % 2 == 0) {
        // Values below 8 or above 512 trip the protocol error. This is why more than 1000 of the
        // 20000 streams are expected to throw.
        const WORD length = static_cast<WORD>(random() % 520);
        stream[at] = static_cast<BYTE>(length >> 8);
        stream[at + 1] = static_cast<BYTE>(length);
      }
    }
    CBinaryMessage m;
    size_t at = 0;
    try {
      while (at < stream.size()) {
        const size_t piece = std::min<size_t>(stream.size() - at, 1 + random() % 600);
        size_t taken = 0;
        const BOOL complete = m.AddReceivedData(stream.data() + at, piece, &taken);
        ASSERT_LE(taken, piece);
        ASSERT_LE(m.GetInCount(), CBinaryMessage::kMaxMessageSize);
        // A message takes nothing without completing only when a single length byte is all that
        // was offered.
        if (taken == 0 && !complete) break;  // one byte left, no more data coming
        at += taken;
        if (!complete) continue;
        // A complete message holds exactly the bytes its length field announced.
        ASSERT_EQ(m.GetInCount(), m.GetLength());
        for (int r = 0; r < 12; ++r) {
          char buffer[64];
          size_t size = sizeof buffer;
          BYTE raw[40];
          switch (random() % 6) {
            case 0: m.GetBYTE(); break;
            case 1: m.GetWORD(); break;
            case 2: m.GetDWORD(); break;
            case 3: m.GetRaw(raw, random() % sizeof raw); break;
            case 4: m.GetString(buffer, size); break;
            case 5: m.GetString(); break;
          }
        }
        // Up to 300 bytes with the NUL may exceed the room left. A put that does not fit is
        // refused, so the out length never passes the limit.
        m.PutString(std::string(random() % 300, 'r'));
        ASSERT_LE(m.GetOutLength(), CBinaryMessage::kMaxMessageSize);
        m.Reset();
      }
    } catch (const CBinaryMessageException&) {
      ++protocolErrors;
    }
  }
  EXPECT_GT(protocolErrors, 1000);
}

}  // namespace
