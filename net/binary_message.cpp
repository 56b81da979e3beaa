/*
 * Holds one length-prefixed binary message in each direction. An incoming message is assembled
 * from received chunks into inBuffer_ and read field by field; a reply is built in outBuffer_. The
 * header holds length, flags, id and type words at offsets 0, 2, 4 and 6. Once a message is
 * complete, PrepareReply copies its id and type into the reply and, when IsRequest holds, sets the
 * reply flag. Reads past the end yield zeros and set readPastEnd_ instead of throwing, and Append
 * refuses writes beyond kMaxMessageSize by returning FALSE.
 */
#include "net/binary_message.h"

#include <algorithm>
#include <cstring>

IMPLEMENT_DYNAMIC(CBinaryMessage, CObject)

namespace {

constexpr size_t kLengthOffset = 0;
constexpr size_t kFlagsOffset = 2;
constexpr size_t kIdOffset = 4;
constexpr size_t kTypeOffset = 6;
constexpr WORD kReplyFlag = 1;

WORD LoadBigEndianWord(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }

void StoreBigEndianWord(BYTE* p, WORD value) {
  p[0] = static_cast<BYTE>(value >> 8);
  p[1] = static_cast<BYTE>(value);
}

}  // namespace

CBinaryMessageException::CBinaryMessageException(WORD length)
    : std::runtime_error("Invalid binary message length " + std::to_string(length) +
                         " (a message is 8 to 512 bytes)"),
      m_nLength(length) {}

CBinaryMessage::CBinaryMessage() { Reset(); }

void CBinaryMessage::Reset() {
  std::memset(inBuffer_, 0, sizeof inBuffer_);
  std::memset(outBuffer_, 0, sizeof outBuffer_);
  inCount_ = 0;
  outLength_ = kHeaderSize;
  // The reply starts as a bare header whose length word says kHeaderSize, and each Append adds to
  // that word.
  StoreBigEndianWord(outBuffer_ + kLengthOffset, kHeaderSize);
  assemblyPos_ = 0;
  readPos_ = kHeaderSize;
  writePos_ = kHeaderSize;
  readPastEnd_ = false;
}

void CBinaryMessage::CopyFrom(const CBinaryMessage& other) {
  if (this != &other) *this = other;
}

// ---- assembly ----

BOOL CBinaryMessage::AddReceivedData(const BYTE* pData, size_t nBytes, size_t* pnTaken) {
  if (pnTaken != nullptr) *pnTaken = 0;
  // The length is checked only on a message's first chunk. That chunk needs at least the 2 length
  // bytes; with fewer, nothing is taken and FALSE is returned.
  if (inCount_ == 0) {
    if (nBytes < 2) return FALSE;
    const WORD length = LoadBigEndianWord(pData);
    // A declared length below the header size or above kMaxMessageSize throws, so later chunks can
    // never run past inBuffer_.
    if (length < kHeaderSize || length > kMaxMessageSize) throw CBinaryMessageException(length);
    // The length is in the buffer from here on, so GetLength below gives it.
    inBuffer_[0] = pData[0];
    inBuffer_[1] = pData[1];
  }
  const size_t length = GetLength();
  // Takes only what the message still lacks. For example, with length 20 and 12 bytes held, a
  // 30-byte chunk gives taken 8, and pnTaken tells the caller where the next message's bytes
  // begin.
  const size_t taken = std::min(nBytes, length - inCount_);
  std::memcpy(inBuffer_ + assemblyPos_, pData, taken);
  assemblyPos_ += taken;
  inCount_ = static_cast<WORD>(inCount_ + taken);
  if (pnTaken != nullptr) *pnTaken = taken;
  if (inCount_ < length) return FALSE;
  // The reply header is filled only once the whole incoming message is present.
  PrepareReply();
  return TRUE;
}

void CBinaryMessage::PrepareReply() {
  if (IsRequest()) SetFlags(kReplyFlag);
  std::memcpy(outBuffer_ + kIdOffset, inBuffer_ + kIdOffset, 2);
  SetType(GetType());
}

// ---- the incoming message ----

WORD CBinaryMessage::GetLength() const { return LoadBigEndianWord(inBuffer_ + kLengthOffset); }
WORD CBinaryMessage::GetFlags() const { return LoadBigEndianWord(inBuffer_ + kFlagsOffset); }
WORD CBinaryMessage::GetType() const { return LoadBigEndianWord(inBuffer_ + kTypeOffset); }

// The id keeps its bytes' own order, unswapped, both here and in SetId, so it goes back to the
// sender unchanged.
WORD CBinaryMessage::GetId() const {
  WORD id = 0;
  std::memcpy(&id, inBuffer_ + kIdOffset, 2);
  return id;
}

const BYTE* CBinaryMessage::Consume(size_t nBytes) {
  // A read longer than what remains takes nothing, leaves readPos_ where it was and marks
  // readPastEnd_. The getters below then return 0.
  if (nBytes > ReadableBytes()) {
    readPastEnd_ = true;
    return nullptr;
  }
  const BYTE* p = inBuffer_ + readPos_;
  readPos_ += nBytes;
  return p;
}

BYTE CBinaryMessage::GetBYTE() {
  const BYTE* p = Consume(1);
  return p == nullptr ? 0 : p[0];
}

WORD CBinaryMessage::GetWORD() {
  const BYTE* p = Consume(2);
  return p == nullptr ? 0 : LoadBigEndianWord(p);
}

DWORD CBinaryMessage::GetDWORD() {
  const BYTE* p = Consume(4);
  if (p == nullptr) return 0;
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
         (static_cast<DWORD>(p[2]) << 8) | p[3];
}

BOOL CBinaryMessage::GetRaw(void* pBuffer, size_t nBytes) {
  const BYTE* p = Consume(nBytes);
  if (p == nullptr) {
    // On failure the caller's buffer is zeroed rather than left with its old content.
    if (nBytes != 0) std::memset(pBuffer, 0, nBytes);
    return FALSE;
  }
  if (nBytes != 0) std::memcpy(pBuffer, p, nBytes);
  return TRUE;
}

size_t CBinaryMessage::GetStringSize() const {
  const BYTE* start = inBuffer_ + readPos_;
  const size_t readable = ReadableBytes();
  // memchr is not called on 0 bytes. When no NUL is among the remaining bytes, the string runs to
  // the message's end.
  const void* nul = readable == 0 ? nullptr : std::memchr(start, 0, readable);
  const size_t characters =
      nul == nullptr ? readable : static_cast<size_t>(static_cast<const BYTE*>(nul) - start);
  // The +1 is for the NUL: "ab\0" gives 3, and an unterminated "ab" at the end also gives 3.
  return characters + 1;
}

int CBinaryMessage::GetString(char* pBuffer, size_t& nSize) {
  const size_t needed = GetStringSize();
  // When the buffer is too small, it returns 1 with nSize set to the size needed and reads
  // nothing, so the caller can retry with a larger buffer.
  if (needed > nSize) {
    nSize = needed;
    return 1;
  }
  const size_t characters = needed - 1;
  std::memcpy(pBuffer, inBuffer_ + readPos_, characters);
  pBuffer[characters] = '\0';
  // With "ab\0" readable (3 bytes), 2 < 3, so the NUL is passed over too. With only "ab" left,
  // readPos_ stops at the end and readPastEnd_ is set.
  if (characters < ReadableBytes()) {
    readPos_ += needed;
  } else {
    readPos_ += characters;  // the message ended before the NUL
    readPastEnd_ = true;
  }
  nSize = needed;
  return 0;
}

std::string CBinaryMessage::GetString() {
  char buffer[kMaxMessageSize + 1];
  size_t size = sizeof buffer;
  GetString(buffer, size);  // always fits: a string is never longer than the message
  return std::string(buffer, size - 1);
}

// ---- the outgoing message ----

void CBinaryMessage::SetFlags(WORD flags) { StoreBigEndianWord(outBuffer_ + kFlagsOffset, flags); }
void CBinaryMessage::SetType(WORD type) { StoreBigEndianWord(outBuffer_ + kTypeOffset, type); }
void CBinaryMessage::SetId(WORD id) { std::memcpy(outBuffer_ + kIdOffset, &id, 2); }

void CBinaryMessage::SetLength(WORD length) {
  StoreBigEndianWord(outBuffer_ + kLengthOffset, length);
}

BOOL CBinaryMessage::Append(const void* pData, size_t nBytes) {
  // writePos_ never passes kMaxMessageSize, so this subtraction cannot wrap, and an oversized
  // nBytes is refused with nothing written.
  if (nBytes > kMaxMessageSize - writePos_) return FALSE;
  if (nBytes != 0) std::memcpy(outBuffer_ + writePos_, pData, nBytes);
  writePos_ += nBytes;
  outLength_ = static_cast<WORD>(outLength_ + nBytes);
  // The stored length word grows by nBytes from whatever value it holds, so a length set earlier
  // by SetLength is carried forward.
  SetLength(static_cast<WORD>(LoadBigEndianWord(outBuffer_ + kLengthOffset) + nBytes));
  return TRUE;
}

BOOL CBinaryMessage::PutBYTE(BYTE value) { return Append(&value, 1); }

BOOL CBinaryMessage::PutWORD(WORD value) {
  BYTE bytes[2];
  StoreBigEndianWord(bytes, value);
  return Append(bytes, sizeof bytes);
}

BOOL CBinaryMessage::PutDWORD(DWORD value) {
  const BYTE bytes[4] = {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
                         static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
  return Append(bytes, sizeof bytes);
}

BOOL CBinaryMessage::PutString(const char* text) {
  if (text == nullptr) text = "";
  // The NUL is sent too, and GetString stops at it on reading; a null text is sent as a lone NUL.
  return Append(text, std::strlen(text) + 1);
}

BOOL CBinaryMessage::PutRaw(const void* pData, size_t nBytes) { return Append(pData, nBytes); }
