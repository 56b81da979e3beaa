// CCacheFile: one object file of the WWW cache while a response is written into it. Create
// opens it for writing, replacing a file of that name; Write is TRUE only when every byte was
// written; Close closes it (and is harmless when closed); Delete removes the file from disk.
// The destructor closes an open file but does not delete it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win_types.h"

class CCacheFile {
 public:
  explicit CCacheFile(std::string path) : m_Path(std::move(path)) {}
  ~CCacheFile() { Close(); }
  CCacheFile(const CCacheFile&) = delete;
  CCacheFile& operator=(const CCacheFile&) = delete;

  BOOL Create();
  BOOL Write(const void* data, size_t n);
  // FALSE when the last bytes could not be written out.
  BOOL Close();
  void Delete();
  // The bytes written so far.
  uint64_t GetSize() const { return written_; }
  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
  std::FILE* m_File = nullptr;
  uint64_t written_ = 0;
};
