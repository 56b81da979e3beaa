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
  while (m_Result == kMore && used < count) {
    if (m_State == kData) {
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(m_ChunkLeft, static_cast<uint64_t>(count - used)));
      body.append(bytes + used, take);
      used += take;
      m_ChunkLeft -= take;
      m_BodySize += take;
      if (m_ChunkLeft == 0) m_State = kDataCR;
      continue;
    }
    if (!Step(bytes[used++]) && m_Result == kMore) m_Result = kInvalid;
  }
  return m_Result;
}

bool CChunkedBodyReader::Step(char c) {
  const bool lineText = m_State == kSizeDigits || m_State == kSizeBlanks ||
                        m_State == kExtension || m_State == kTrailerStart ||
                        m_State == kTrailerLine;
  if (lineText && c != '\r' && ++m_LineLength > kMaxLine) return false;
  const int digit = HexDigitValue(c);
  switch (m_State) {
    case kSizeDigits:
      if (digit >= 0) {
        // A size past 64 bits is no size (and no wrap-around makes it a small one).
        if (m_ChunkLeft > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
        m_ChunkLeft = m_ChunkLeft * 16 + static_cast<uint64_t>(digit);
        ++m_Digits;
        return true;
      }
      if (m_Digits == 0) return false;
      m_State = kSizeBlanks;
      [[fallthrough]];
    case kSizeBlanks:
      if (c == ' ' || c == '\t') return true;
      if (c == ';') {
        m_State = kExtension;
        return true;
      }
      if (c != '\r') return false;
      m_State = kSizeLineEnd;
      return true;
    case kExtension:
      if (c == '\r') {
        m_State = kSizeLineEnd;
        return true;
      }
      return IsLineText(c);
    case kSizeLineEnd:
      m_LineLength = 0;
      return c == '\n' && EndSizeLine();
    case kData:
      return false;  // data is taken in Read
    case kDataCR:
      if (c != '\r') return false;
      m_State = kDataLF;
      return true;
    case kDataLF:
      if (c != '\n') return false;
      m_State = kSizeDigits;
      m_Digits = 0;
      return true;
    case kTrailerStart:
      if (c == '\r') {
        m_State = kEndLF;
        return true;
      }
      m_State = kTrailerLine;
      [[fallthrough]];
    case kTrailerLine:
      if (++m_TrailerBytes > kMaxTrailers) return false;
      if (c == '\r') {
        m_State = kTrailerLineEnd;
        return true;
      }
      return IsLineText(c);
    case kTrailerLineEnd:
      if (c != '\n') return false;
      m_LineLength = 0;
      m_State = kTrailerStart;
      return true;
    case kEndLF:
      if (c != '\n') return false;
      m_Result = kDone;
      return true;
  }
  return false;
}

bool CChunkedBodyReader::EndSizeLine() {
  if (m_ChunkLeft == 0) {
    m_State = kTrailerStart;  // the last chunk
    return true;
  }
  if (m_ChunkLeft > m_MaxBody - m_BodySize) {
    m_Result = kTooLarge;
    return false;
  }
  m_State = kData;
  return true;
}
