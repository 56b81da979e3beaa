#include "proxies/www/byte_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Room that every growth leaves beyond what the appended bytes need.
constexpr int kGrowthSlack = 512;

}  // namespace

CByteBuffer::~CByteBuffer() { Clear(); }

BOOL CByteBuffer::Append(const void* bytes, int n) {
  if (n < 0 || (n > 0 && bytes == nullptr)) return FALSE;
  if (n == 0) return TRUE;
  // length + n + slack must stay an int; a block that large is refused like a failed growth.
  if (n > INT_MAX - kGrowthSlack - length_) return FALSE;
  if (length_ + n > capacity_) {
    const int capacity = length_ + n + kGrowthSlack;
    // realloc keeps the old block untouched when it fails, so the buffer stays as it was.
    void* grown = realloc(data_, static_cast<size_t>(capacity));
    if (grown == nullptr) return FALSE;
    data_ = static_cast<BYTE*>(grown);
    capacity_ = capacity;
  }
  memcpy(data_ + length_, bytes, static_cast<size_t>(n));
  length_ += n;
  return TRUE;
}

void CByteBuffer::Truncate(int n) {
  if (n <= 0) return;
  length_ = n >= length_ ? 0 : length_ - n;
}

void CByteBuffer::Clear() {
  free(data_);
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

const BYTE* CByteBuffer::GetAt(int offset) const {
  if (offset < 0) offset = 0;
  if (offset > length_) offset = length_;
  return data_ + offset;
}

int CByteBuffer::Find(const void* pattern, int n) const {
  if (n < 1 || pattern == nullptr || length_ == 0 || n > length_) return -1;
  // Every start is tried in turn, so a partial match that fails (the CR of CR CR LF CR LF)
  // never hides an occurrence that begins inside it.
  const BYTE* wanted = static_cast<const BYTE*>(pattern);
  for (int start = 0; start + n <= length_; ++start) {
    if (data_[start] == wanted[0] && memcmp(data_ + start, wanted, static_cast<size_t>(n)) == 0)
      return start;
  }
  return -1;
}
