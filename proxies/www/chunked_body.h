// CChunkedBodyReader: reads a request body sent in the chunked transfer coding, piece by piece
// as it arrives, into the body's own bytes: each chunk's size line (hexadecimal digits, then
// extensions after ";", which are let go), its data and its line end, up to the last chunk (size
// 0) and the trailer section after it, whose lines are let go too. The reader says where the
// body ends, so that nothing after it is taken for part of it. Every line ends in CR LF. A size
// line or a trailer line longer than the limits below, a size that needs more than 64 bits, and
// any byte that the coding has no room for make the body invalid; a body whose data passes the
// limit given is too large. Nothing is ever allocated beyond the body's own data.
//
//   CChunkedBodyReader reader(kMostBytes);
//   std::string body;
//   size_t used = 0;
//   switch (reader.Read(bytes, count, body, used)) {
//     case CChunkedBodyReader::kMore: ...     // all `count` bytes taken; more to come
//     case CChunkedBodyReader::kDone: ...     // the body ended after `used` of them
//     case CChunkedBodyReader::kInvalid: ...  // not a chunked body
//     case CChunkedBodyReader::kTooLarge: ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CChunkedBodyReader {
 public:
  enum Result { kMore, kDone, kInvalid, kTooLarge };

  // The longest chunk size line (digits and extensions) and trailer line, without the line end.
  static constexpr size_t kMaxLine = 4096;
  // The most bytes of trailer lines after the last chunk.
  static constexpr size_t kMaxTrailers = 16 * 1024;

  // A body of at most `maxBody` bytes of data.
  explicit CChunkedBodyReader(uint64_t maxBody) : maxBody_(maxBody) {}

  // Reads the next `count` bytes of the coded body and appends its data to `body`; `used` is
  // how many of them belong to the body (all of them unless the body ended among them). Once
  // the result is anything but kMore it stays so, and later bytes are not read.
  Result Read(const char* bytes, size_t count, std::string& body, size_t& used);

  // The bytes of data read so far.
  uint64_t BodySize() const { return bodySize_; }

 private:
  enum State {
    kSizeDigits,     // the chunk size's hexadecimal digits
    kSizeBlanks,     // blanks after the digits, before ";" or the line end
    kExtension,      // an extension, up to the line end
    kSizeLineEnd,    // the LF after the size line's CR
    kData,           // the chunk's data
    kDataCR,         // the CR after the data
    kDataLF,         // the LF after it
    kTrailerStart,   // the start of a trailer line, or the blank line that ends the body
    kTrailerLine,    // the rest of a trailer line
    kTrailerLineEnd, // the LF after a trailer line's CR
    kEndLF,          // the LF of the blank line that ends the body
  };
  // One byte of a line (anything but the data); false when the body is invalid.
  bool Step(char c);
  bool EndSizeLine();

  uint64_t maxBody_;
  uint64_t bodySize_ = 0;
  uint64_t chunkLeft_ = 0;  // the size being read, then the data still to come of the chunk
  size_t digits_ = 0;       // digits of the size read so far
  size_t lineLength_ = 0;   // bytes of the current size or trailer line so far
  size_t trailerBytes_ = 0;
  State state_ = kSizeDigits;
  Result result_ = kMore;
};
