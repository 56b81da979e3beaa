// The small request/reply message of the redirector's control connection, the discovery
// service and the dial-up state broadcasts. On the wire (at most 512 bytes):
//   offset 0  WORD length of the whole message, header included   big-endian
//          2  WORD flags: bit 0 marks a reply                      big-endian
//          4  WORD id chosen by the requester, echoed in the reply two raw bytes, never swapped
//          6  WORD type                                            big-endian
//          8  payload: BYTEs, big-endian WORDs and DWORDs, NUL-terminated strings, raw bytes
// CBinaryMessage assembles one incoming message from the pieces in which it arrives, reads its
// fields in order, and builds one outgoing message; it works on buffers only, the socket code
// receives and sends the bytes.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

// Thrown by CBinaryMessage::AddReceivedData for a length field that no message can have
// (below 8 or above 512): the connection or datagram is not speaking this protocol.
class CBinaryMessageException : public std::runtime_error {
 public:
  explicit CBinaryMessageException(WORD length);
  WORD m_nLength;  // the length field as received
};

class CBinaryMessage : public CObject {
  DECLARE_DYNAMIC(CBinaryMessage)

 public:
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t kMaxMessageSize = 512;

  CBinaryMessage();

  // Empties both messages: no bytes received, an outgoing header of length 8 with flags, id
  // and type 0, all positions at the start of their payloads.
  void Reset();
  // Makes this message a copy of `other`: both buffers, counts and positions.
  void CopyFrom(const CBinaryMessage& other);

  // Gives the message the next nBytes received bytes; it takes only what it still needs
  // (stored in *pnTaken) and answers TRUE once its whole length has arrived, after preparing
  // the reply header. With nothing held yet and fewer than 2 bytes offered, nothing is taken:
  // the caller offers them again with more. Bytes beyond a complete message belong to the next
  // message (after Reset). A length field below 8 or above 512 throws CBinaryMessageException
  // and takes nothing.
  BOOL AddReceivedData(const BYTE* pData, size_t nBytes, size_t* pnTaken = nullptr);

  // The incoming header. GetId is the two bytes as they came, not byte-swapped.
  WORD GetLength() const;
  WORD GetFlags() const;
  WORD GetId() const;
  WORD GetType() const;
  BOOL IsRequest() const { return (GetFlags() & 1) == 0; }
  BOOL GetFlagBit1() const { return (GetFlags() & 2) != 0; }

  // Payload reads at the read position, each moving it past the field. A field that would
  // run past the bytes received is not read: the number reads as 0, raw bytes as zeros (and
  // GetRaw answers FALSE), the position stays, and IsReadPastEnd becomes TRUE.
  BYTE GetBYTE();
  WORD GetWORD();
  DWORD GetDWORD();
  BOOL GetRaw(void* pBuffer, size_t nBytes);
  // Bytes of the string at the read position with its NUL. A string that the message ends
  // before its NUL counts as ending there (and reading it sets IsReadPastEnd).
  size_t GetStringSize() const;
  // When the string with its NUL fits in nSize bytes: copies it, sets nSize to its size,
  // moves past it and answers 0. Otherwise copies nothing, sets nSize to the size needed
  // and answers 1.
  int GetString(char* pBuffer, size_t& nSize);
  // The string at the read position, moving past it.
  std::string GetString();
  // TRUE once a read wanted more bytes than the incoming message holds.
  BOOL IsReadPastEnd() const { return readPastEnd_; }

  WORD GetInCount() const { return inCount_; }
  const BYTE* GetInData() const { return inBuffer_; }

  // The outgoing header. SetLength writes only the header's length field.
  void SetFlags(WORD flags);
  void SetId(WORD id);
  void SetType(WORD type);
  void SetLength(WORD length);

  // Payload writes at the write position; each adds its size to the out length and to the
  // header's length field. A field that would make the message longer than 512 bytes is not
  // written and the write answers FALSE.
  BOOL PutBYTE(BYTE value);
  BOOL PutWORD(WORD value);
  BOOL PutDWORD(DWORD value);
  BOOL PutString(const char* text);  // the characters, then a NUL
  BOOL PutString(const std::string& text) { return PutString(text.c_str()); }
  BOOL PutRaw(const void* pData, size_t nBytes);

  // The finished outgoing message: its first GetOutLength bytes.
  const BYTE* GetOutData() const { return outBuffer_; }
  WORD GetOutLength() const { return outLength_; }

  // For a complete incoming message: a request makes the outgoing flags 1 (reply); in every
  // case the outgoing header takes the incoming id (raw) and type.
  void PrepareReply();

 private:
  size_t ReadableBytes() const { return inCount_ > readPos_ ? inCount_ - readPos_ : 0; }
  // The next nBytes of the payload, or nullptr (and the past-end mark) when they are missing.
  const BYTE* Consume(size_t nBytes);
  BOOL Append(const void* pData, size_t nBytes);

  WORD outLength_ = 0;
  WORD inCount_ = 0;
  BYTE inBuffer_[kMaxMessageSize];
  BYTE outBuffer_[kMaxMessageSize];
  size_t assemblyPos_ = 0;
  size_t readPos_ = 0;
  size_t writePos_ = 0;
  bool readPastEnd_ = false;
};
