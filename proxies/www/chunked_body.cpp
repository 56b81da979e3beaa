/*
 * Implements the chunked body reader as a byte-driven state machine. Read hands whole runs of
 * chunk data straight to the body and passes every other byte to Step. Step moves between the
 * states and calls EndSizeLine at each size line's LF. EndSizeLine chooses between chunk data, the
 * trailer section and a too-large body.
 */
#include "proxies/www/chunked_body.h"

#include <algorithm>
#include <limits>

#include "platform/ascii_text.h"

namespace {

// A byte that may stand in an extension or a trailer line: anything but a control byte (a tab
// is a blank).
bool IsLineText(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

}  // namespace

CChunkedBodyReader::Result CChunkedBodyReader::Read(const char* bytes, size_t count,
                                                    std::string& body, size_t& used) {
  used = 0;
  while (result_ == kMore && used < count) {
    if (state_ == kData) {
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(chunkLeft_, static_cast<uint64_t>(count - used)));
      body.append(bytes + used, take);
      used += take;
      chunkLeft_ -= take;
      bodySize_ += take;
      if (chunkLeft_ == 0) state_ = kDataCR;
      continue;
    }
    // When EndSizeLine has already set kTooLarge, a false Step keeps that result; any other false
    // makes the body invalid. The loop stops at the first result other than kMore, so `used` ends
    // just past the deciding byte.
    if (!Step(bytes[used++]) && result_ == kMore) result_ = kInvalid;
  }
  return result_;
}

bool CChunkedBodyReader::Step(char c) {
  const bool lineText = state_ == kSizeDigits || state_ == kSizeBlanks ||
                        state_ == kExtension || state_ == kTrailerStart ||
                        state_ == kTrailerLine;
  // CR bytes are not counted, so kMaxLine is measured without the line end. The count is reset at
  // each size line's and trailer line's LF.
  if (lineText && c != '\r' && ++lineLength_ > kMaxLine) return false;
  const int digit = HexDigitValue(c);
  switch (state_) {
    case kSizeDigits:
      if (digit >= 0) {
        // A size past 64 bits is no size (and no wrap-around makes it a small one).
        if (chunkLeft_ > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
        chunkLeft_ = chunkLeft_ * 16 + static_cast<uint64_t>(digit);
        ++digits_;
        return true;
      }
      if (digits_ == 0) return false;
      state_ = kSizeBlanks;
      [[fallthrough]];
    case kSizeBlanks:
      if (c == ' ' || c == '\t') return true;
      if (c == ';') {
        state_ = kExtension;
        return true;
      }
      if (c != '\r') return false;
      state_ = kSizeLineEnd;
      return true;
    case kExtension:
      if (c == '\r') {
        state_ = kSizeLineEnd;
        return true;
      }
      return IsLineText(c);
    case kSizeLineEnd:
      lineLength_ = 0;
      // For "0\r\n\r\n", the LF here reaches EndSizeLine with size 0. The following CR and LF then
      // end the body with kDone.
      return c == '\n' && EndSizeLine();
    case kData:
      return false;  // data is taken in Read
    case kDataCR:
      if (c != '\r') return false;
      state_ = kDataLF;
      return true;
    case kDataLF:
      if (c != '\n') return false;
      state_ = kSizeDigits;
      digits_ = 0;
      return true;
    case kTrailerStart:
      if (c == '\r') {
        state_ = kEndLF;
        return true;
      }
      state_ = kTrailerLine;
      [[fallthrough]];
    case kTrailerLine:
      if (++trailerBytes_ > kMaxTrailers) return false;
      if (c == '\r') {
        state_ = kTrailerLineEnd;
        return true;
      }
      return IsLineText(c);
    case kTrailerLineEnd:
      if (c != '\n') return false;
      lineLength_ = 0;
      state_ = kTrailerStart;
      return true;
    case kEndLF:
      if (c != '\n') return false;
      result_ = kDone;
      return true;
  }
  return false;
}

bool CChunkedBodyReader::EndSizeLine() {
  if (chunkLeft_ == 0) {
    state_ = kTrailerStart;  // the last chunk
    return true;
  }
  // Compared as a subtraction so that no sum can wrap; bodySize_ never passes maxBody_ because
  // each chunk is checked before its data. With maxBody_ 100 and 90 bytes read, a size of "10" (16
  // bytes) is too large.
  if (chunkLeft_ > maxBody_ - bodySize_) {
    result_ = kTooLarge;
    return false;
  }
  state_ = kData;
  return true;
}
