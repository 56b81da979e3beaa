// CByteBuffer: a growable byte array for a request or response header block as it arrives.
// Growing leaves 512 bytes of slack beyond what is needed, so that a header spread over many
// small packets reallocates rarely. All members are zero when the buffer is empty.
#pragma once

#include "platform/win_types.h"

class CByteBuffer {
 public:
  CByteBuffer() = default;
  ~CByteBuffer();
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  // Appends n bytes. When length + n exceeds the capacity the storage grows to exactly
  // length + n + 512 bytes, keeping the contents; a failed growth returns FALSE and leaves the
  // buffer as it was, and so does a negative n, missing bytes or a size that would not fit in
  // an int with its slack.
  BOOL Append(const void* bytes, int n);
  // Drops the last n bytes (the length never goes below 0).
  void Truncate(int n);
  // Frees the storage.
  void Clear();
  // The address of the byte at offset, or of the end when offset is beyond the length (a
  // negative offset gives the start).
  const BYTE* GetAt(int offset) const;
  // The index of the first occurrence of the n pattern bytes, or -1 when n < 1, the pattern
  // is missing, the buffer is empty or there is none.
  int Find(const void* pattern, int n) const;

  const BYTE* GetData() const { return data_; }
  int GetLength() const { return length_; }
  int GetCapacity() const { return capacity_; }

 private:
  BYTE* data_ = nullptr;
  int capacity_ = 0;
  int length_ = 0;
};
