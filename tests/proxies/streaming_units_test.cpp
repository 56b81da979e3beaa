// The streaming proxies' wire formats on byte buffers: XDMA datagrams (the port encoding, the
// fields a short datagram lacks, the file name bounded by the datagram), VDOLive control
// messages and RealAudio commands, messages and records (lengths and offsets checked against
// the buffer at every size).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proxies/streaming/realaudio_wire.h"
#include "proxies/streaming/vdolive_message.h"
#include "proxies/streaming/xdma_datagram.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(XDMADatagramTest, PortEncodingDropsALastDigitFour) {
  const struct {
    uint32_t field, port;
  } rows[] = {{12344, 1234}, {41234, 4123}, {7070, 7070}, {4, 0}, {0, 0}, {65534, 6553},
              {65535, 65535}, {14, 1}, {44, 4}};
  for (const auto& row : rows) EXPECT_EQ(row.port, CXDMADatagram::DecodeServerPort(row.field)) << row.field;
}

TEST(XDMADatagramTest, ReadsTheTargetAndTheFileNameWithinTheDatagram) {
  std::string d("X\x00\x00\x00", 4);
  d += std::string("\xC0\xA8\x01\x02", 4);
  d += std::string("\x30\x38", 2);  // 12344
  d.resize(52, 'q');
  d += std::string("song\x01.xdm\0after", 15);
  std::vector<uint8_t> b = Bytes(d);
  CXDMADatagram parsed;
  ASSERT_TRUE(CXDMADatagram::ParseFirst(b.data(), b.size(), parsed));
  EXPECT_EQ('X', parsed.Kind);
  EXPECT_EQ(0xC0A80102u, parsed.ServerAddress);
  EXPECT_EQ(12344u, parsed.PortField);
  EXPECT_EQ(1234u, parsed.ServerPort);
  EXPECT_EQ("song?.xdm", parsed.FileName);  // control bytes never reach a log line

  // Without its NUL the name ends with the datagram, whatever the buffer holds beyond it.
  std::vector<uint8_t> cut(b.begin(), b.begin() + 55);
  cut.resize(200, 'S');
  ASSERT_TRUE(CXDMADatagram::ParseFirst(cut.data(), 55, parsed));
  EXPECT_EQ("son", parsed.FileName);
  // Another kind has no name; a datagram shorter than the port names no server.
  b[0] = 'S';
  ASSERT_TRUE(CXDMADatagram::ParseFirst(b.data(), b.size(), parsed));
  EXPECT_EQ("", parsed.FileName);
  for (size_t length = 0; length < 10; ++length)
    EXPECT_FALSE(CXDMADatagram::ParseFirst(b.data(), length, parsed)) << length;
  EXPECT_TRUE(CXDMADatagram::ParseFirst(b.data(), 10, parsed));
}

TEST(XDMADatagramTest, RewriteTouchesOnlyTheFieldsTheDatagramHolds) {
  for (size_t length = 0; length <= 12; ++length) {
    std::vector<uint8_t> buffer(16, 0xEE);
    CXDMADatagram::RewriteClient(buffer.data(), length, 0x1F40);
    std::vector<uint8_t> expected(16, 0xEE);
    if (length > 1) expected[1] = 0xEF;
    if (length >= 10) {
      expected[8] = 0x1F;
      expected[9] = 0x40;
    }
    EXPECT_EQ(expected, buffer) << length;
  }
}

std::string BE32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF),
                     static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

// A proxy request for host "media" (5 bytes and 3 of padding) and file "a.vdo".
std::string MediaRequest() {
  std::string body = BE32(32) + BE32(7000) + BE32(5) + "media" + std::string(3, '\0') + BE32(5) +
                     "a.vdo";
  return BE32(static_cast<uint32_t>(body.size())) + body;
}

TEST(VDOLiveMessageTest, ReadsAProxyRequestWithAPaddedHost) {
  const std::vector<uint8_t> b = Bytes(MediaRequest());
  uint64_t size = 0;
  ASSERT_TRUE(CVDOLiveMessage::AnnouncedSize(b.data(), b.size(), size));
  EXPECT_EQ(b.size(), size);
  CVDOLiveMessage::ProxyRequest request;
  ASSERT_TRUE(CVDOLiveMessage::ParseProxyRequest(b.data(), b.size(), request));
  EXPECT_EQ(7000u, request.ServerPort);
  EXPECT_EQ("media", request.ServerHost);
  EXPECT_EQ("a.vdo", request.FileName);
  // Every message cut short of its file name fails, and none reads past its length.
  for (size_t length = 0; length < b.size(); ++length) {
    std::vector<uint8_t> cut(b.begin(), b.begin() + static_cast<long>(length));
    EXPECT_FALSE(CVDOLiveMessage::ParseProxyRequest(cut.data(), cut.size(), request)) << length;
  }
}

TEST(VDOLiveMessageTest, FindsTheClientsUDPPort) {
  // Type 6: name "abcde" padded to 8, 8 bytes, the port at 20 + 8.
  const std::string hello = BE32(36) + BE32(6) + BE32(5) + "abcde" + std::string(3, '\0') +
                            std::string(8, 'x') + BE32(6970) + "tail";
  std::vector<uint8_t> b = Bytes(hello);
  size_t offset = 0;
  ASSERT_TRUE(CVDOLiveMessage::UDPPortOffset(b.data(), b.size(), offset));
  EXPECT_EQ(28u, offset);
  EXPECT_FALSE(CVDOLiveMessage::UDPPortOffset(b.data(), 31, offset));
  // A name length that would put the port past the message, however large.
  for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFFDu, 0x80000000u, 13u}) {
    std::vector<uint8_t> bad = Bytes(BE32(36) + BE32(6) + BE32(n) + hello.substr(12));
    EXPECT_FALSE(CVDOLiveMessage::UDPPortOffset(bad.data(), bad.size(), offset)) << n;
  }
  // Type 1 carries a port only under the exact program name.
  std::vector<uint8_t> program = Bytes(BE32(16) + BE32(1) + "VDO Live" + BE32(6970));
  ASSERT_TRUE(CVDOLiveMessage::UDPPortOffset(program.data(), program.size(), offset));
  EXPECT_EQ(16u, offset);
  EXPECT_FALSE(CVDOLiveMessage::UDPPortOffset(program.data(), 19, offset));
  program[9] = 'd';
  EXPECT_FALSE(CVDOLiveMessage::IsVDOLiveProgram(program.data(), program.size()));
  EXPECT_FALSE(CVDOLiveMessage::UDPPortOffset(program.data(), program.size(), offset));
}

TEST(VDOLiveMessageTest, AnnouncedSizesDoNotWrap) {
  std::vector<uint8_t> b = Bytes(BE32(0xFFFFFFFF));
  uint64_t size = 0;
  ASSERT_TRUE(CVDOLiveMessage::AnnouncedSize(b.data(), b.size(), size));
  EXPECT_EQ(0x100000003ull, size);
  EXPECT_FALSE(CVDOLiveMessage::AnnouncedSize(b.data(), 3, size));
}

TEST(RealAudioWireTest, CommandHeadersCountTheCommandByte) {
  const struct {
    std::string bytes;
    bool ok;
    uint8_t command;
    uint32_t payload;
  } rows[] = {
      {std::string("\x00\x01\x00", 3), true, 0, 0},
      {std::string("\x00\x02\x01\x01", 4), true, 1, 1},
      {std::string("\xFF\xFF\x06", 3), true, 6, 65534},
      {std::string("\x00\x00\x02", 3), false, 0, 0},  // no command byte
      {std::string("\x00\x05", 2), false, 0, 0},
  };
  for (const auto& row : rows) {
    const std::vector<uint8_t> b = Bytes(row.bytes);
    CRealAudioWire::CommandHeader header;
    ASSERT_EQ(row.ok, CRealAudioWire::ReadCommandHeader(b.data(), b.size(), header)) << row.payload;
    if (!row.ok) continue;
    EXPECT_EQ(row.command, header.Command);
    EXPECT_EQ(row.payload, header.PayloadSize);
  }
}

TEST(RealAudioWireTest, StatusMessagesAndTheHelloAnswer) {
  EXPECT_EQ(std::string("\x00\x11\x06\x02", 4) + "Bad Info Passed",
            CRealAudioWire::StatusMessage(2, "Bad Info Passed"));
  EXPECT_EQ(std::string("\x00\x0E\x06\x00", 4) + "Connected OK",
            CRealAudioWire::StatusMessage(0, "Connected OK"));
  EXPECT_EQ(std::string("\x02\x00\x01\x01", 4), CRealAudioWire::HelloAnswer());
}

TEST(RealAudioWireTest, PortsOfMessagesAndRecordsStayInsideTheBuffer) {
  std::vector<uint8_t> data = Bytes(std::string("\x00\x01\x00\x04\x1B\x58zz", 8));
  uint32_t port = 0;
  ASSERT_TRUE(CRealAudioWire::ReadMessagePort(data.data(), data.size(), port));
  EXPECT_EQ(7000u, port);
  ASSERT_TRUE(CRealAudioWire::WriteMessagePort(data.data(), data.size(), 0x1234));
  EXPECT_EQ(Bytes(std::string("\x00\x01\x00\x04\x12\x34zz", 8)), data);
  // A payload announced shorter than a port, or cut before it, holds none.
  std::vector<uint8_t> tiny = Bytes(std::string("\x00\x01\x00\x01\x1B\x58", 6));
  EXPECT_FALSE(CRealAudioWire::ReadMessagePort(tiny.data(), tiny.size(), port));
  EXPECT_FALSE(CRealAudioWire::ReadMessagePort(data.data(), 5, port));
  EXPECT_FALSE(CRealAudioWire::WriteMessagePort(data.data(), 5, 1));

  std::vector<uint8_t> record = Bytes(std::string("O\x08\x00\x07\x1B\x59\x00\x00\x00\x00", 10));
  EXPECT_TRUE(CRealAudioWire::IsRobustAcceptance(record.data(), record.size()));
  ASSERT_TRUE(CRealAudioWire::ReadRecordPort(record.data(), record.size(), port));
  EXPECT_EQ(7001u, port);
  EXPECT_FALSE(CRealAudioWire::IsRobustAcceptance(record.data(), 9));
  for (size_t at : {0u, 1u, 3u}) {
    std::vector<uint8_t> other = record;
    other[at] ^= 0x01;
    EXPECT_FALSE(CRealAudioWire::IsRobustAcceptance(other.data(), other.size())) << at;
  }
}

}  // namespace
