// The reader of chunked request bodies: where a body ends (and so what after it is not its),
// the data it gives, and every byte sequence it refuses, read at once and one byte at a time
// (the answer never depends on how the bytes arrive); the bounds on its lines and its data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxies/www/chunked_body.h"

namespace {

using Result = CChunkedBodyReader::Result;
constexpr Result kMore = CChunkedBodyReader::kMore;
constexpr Result kDone = CChunkedBodyReader::kDone;
constexpr Result kInvalid = CChunkedBodyReader::kInvalid;
constexpr Result kTooLarge = CChunkedBodyReader::kTooLarge;
constexpr uint64_t kLimit = 1000;

struct Outcome {
  Result result = kMore;
  std::string body;
  size_t used = 0;  // bytes taken over all reads
};

// Reads the bytes in pieces of `piece` bytes (all at once when 0).
Outcome ReadInPieces(const std::string& bytes, size_t piece) {
  CChunkedBodyReader reader(kLimit);
  Outcome out;
  size_t at = 0;
  do {
    const size_t count = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    size_t used = 0;
    out.result = reader.Read(bytes.data() + at, count, out.body, used);
    EXPECT_LE(used, count);
    out.used += used;
    at += count;
  } while (out.result == kMore && at < bytes.size());
  EXPECT_EQ(out.body.size(), reader.BodySize());
  return out;
}

TEST(ChunkedBodyTest, ABodyEndsAfterItsLastChunkAndTrailersWhateverThePieces) {
  const std::string data1000(1000, 'd');
  struct {
    const char* what;
    std::string bytes;
    Result result;
    std::string body;
    size_t end;  // where the body ends (kDone)
  } cases[] = {
      {"the last chunk alone", "0\r\n\r\n", kDone, "", 5},
      {"two chunks, then a request behind them", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\nGET /x",
       kDone, "abcdefg", 22},
      {"extensions and blanks", "3 \t;a=b;c=\"q\"\r\nabc\r\n0;last\r\n\r\n", kDone, "abc", 30},
      {"trailers", "1\r\nx\r\n0\r\nA: b\r\nC:\td\r\n\r\nrest", kDone, "x", 23},
      {"hex in either case, with leading zeros", "0000000000000000000000A\r\n0123456789\r\nb\r\n"
       "hello world\r\n0\r\n\r\n", kDone, "0123456789hello world", 58},
      {"a body of the limit exactly", "3e8\r\n" + data1000 + "\r\n0\r\n\r\n", kDone, data1000,
       1012},
      {"a chunk not yet whole", "5\r\nab", kMore, "ab", 0},
      {"no trailer end yet", "0\r\nA: b\r\n", kMore, "", 0},
      {"a size line not yet ended", "ff", kMore, "", 0},
      // Not chunks.
      {"no digits", "\r\nabc\r\n", kInvalid, "", 0},
      {"a size that is not hex", "zz\r\n", kInvalid, "", 0},
      {"a sign", "+3\r\nabc\r\n0\r\n\r\n", kInvalid, "", 0},
      {"a 0x prefix", "0x3\r\nabc\r\n0\r\n\r\n", kInvalid, "", 0},
      {"digits after a blank", "3 4\r\nabc\r\n", kInvalid, "", 0},
      {"a bare LF after the size", "3\nabc\r\n0\r\n\r\n", kInvalid, "", 0},
      {"a bare CR after the size", "3\rabc\r\n", kInvalid, "", 0},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", kInvalid, "abc", 0},
      {"a bare LF after the data", "3\r\nabc\n0\r\n\r\n", kInvalid, "abc", 0},
      {"a control byte in an extension", "3;a\x01\r\nabc\r\n0\r\n\r\n", kInvalid, "", 0},
      {"a bare LF in a trailer", "0\r\nA: b\n\r\n", kInvalid, "", 0},
      {"a bare LF as the last line", "0\r\n\n", kInvalid, "", 0},
      {"a size of 2^64", "10000000000000000\r\n", kInvalid, "", 0},
      {"a size far past 64 bits", "100000000000000000000001\r\nx\r\n", kInvalid, "", 0},
      {"a size line past its bound", "1;" + std::string(5000, 'x') + "\r\n", kInvalid, "", 0},
      {"digits past the line's bound", std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", kInvalid,
       "", 0},
      {"trailers past their bound",
       [] {
         std::string t = "0\r\n";
         for (int i = 0; i < 200; ++i) t += "X-Trailer: " + std::string(100, 't') + "\r\n";
         return t + "\r\n";
       }(),
       kInvalid, "", 0},
      // Data past the limit: refused when its size line ends, before any of it is kept.
      {"a chunk past the limit", "3e9\r\n", kTooLarge, "", 0},
      {"the largest 64-bit size", "ffffffffffffffff\r\n", kTooLarge, "", 0},
      {"chunks that together pass the limit",
       "1f4\r\n" + std::string(500, 'a') + "\r\n1f5\r\n", kTooLarge, std::string(500, 'a'), 0},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      const Outcome out = ReadInPieces(c.bytes, piece);
      EXPECT_EQ(c.result, out.result);
      EXPECT_EQ(c.body, out.body);
      if (c.result == kDone) {
        EXPECT_EQ(c.end, out.used);
      }
    }
  }
}

TEST(ChunkedBodyTest, AnEndedOrRefusedBodyTakesNoMoreBytes) {
  for (const std::string& first : {std::string("0\r\n\r\n"), std::string("zz")}) {
    SCOPED_TRACE(first);
    CChunkedBodyReader reader(kLimit);
    std::string body;
    size_t used = 0;
    const Result result = reader.Read(first.data(), first.size(), body, used);
    const std::string more = "3\r\nabc\r\n";
    EXPECT_EQ(result, reader.Read(more.data(), more.size(), body, used));
    EXPECT_EQ(0u, used);
    EXPECT_EQ("", body);
  }
}

}  // namespace
