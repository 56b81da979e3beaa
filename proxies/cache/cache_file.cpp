/*
 * Writes a cache object file through a stdio FILE, counting the bytes that each successful Write
 * adds.
 */
#include "proxies/cache/cache_file.h"

#include "platform/file_system.h"

BOOL CCacheFile::Create() {
  // A second Create closes the earlier file and starts the count again at zero.
  Close();
  m_File = OpenFile(m_Path, FileOpening::kWrite);
  written_ = 0;
  return m_File != nullptr;
}

BOOL CCacheFile::Write(const void* data, size_t n) {
  if (m_File == nullptr) return FALSE;
  if (std::fwrite(data, 1, n, m_File) != n) return FALSE;
  written_ += n;
  return TRUE;
}

BOOL CCacheFile::Close() {
  if (m_File == nullptr) return TRUE;
  const bool closed = std::fclose(m_File) == 0;
  m_File = nullptr;
  return closed ? TRUE : FALSE;
}

void CCacheFile::Delete() {
  Close();
  DeleteFile(m_Path);
}
