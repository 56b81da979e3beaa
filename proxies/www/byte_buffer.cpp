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
  if (n > INT_MAX - kGrowthSlack - m_Length) return FALSE;
  if (m_Length + n > m_Capacity) {
    const int capacity = m_Length + n + kGrowthSlack;
    // realloc keeps the old block untouched when it fails, so the buffer stays as it was.
    void* grown = realloc(m_Data, static_cast<size_t>(capacity));
    if (grown == nullptr) return FALSE;
    m_Data = static_cast<BYTE*>(grown);
    m_Capacity = capacity;
  }
  memcpy(m_Data + m_Length, bytes, static_cast<size_t>(n));
  m_Length += n;
  return TRUE;
}

void CByteBuffer::Truncate(int n) {
  if (n <= 0) return;
  m_Length = n >= m_Length ? 0 : m_Length - n;
}

void CByteBuffer::Clear() {
  free(m_Data);
  m_Data = nullptr;
  m_Capacity = 0;
  m_Length = 0;
}

const BYTE* CByteBuffer::GetAt(int offset) const {
  if (offset < 0) offset = 0;
  if (offset > m_Length) offset = m_Length;
  return m_Data + offset;
}

int CByteBuffer::Find(const void* pattern, int n) const {
  if (n < 1 || pattern == nullptr || m_Length == 0 || n > m_Length) return -1;
  // Every start is tried in turn, so a partial match that fails (the CR of CR CR LF CR LF)
  // never hides an occurrence that begins inside it.
  const BYTE* wanted = static_cast<const BYTE*>(pattern);
  for (int start = 0; start + n <= m_Length; ++start) {
    if (m_Data[start] == wanted[0] && memcmp(m_Data + start, wanted, static_cast<size_t>(n)) == 0)
      return start;
  }
  return -1;
}
