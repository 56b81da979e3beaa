// A file that log and audit lines are appended to. Owners hold it through a shared reference
// (LogFileHandle, empty when no file is open); every line queued for writing holds one too, so
// a file that its owner re-opens (rolls over) stays open until the lines queued for it are
// written, and a line can never land in a later file that happens to get the same descriptor.
#pragma once

#include <memory>
#include <string>

#include "platform/win_types.h"

class CLogFile {
 public:
  // Opens the file for reading and appending, creating it (mode 0640 less the umask) when it is
  // missing and keeping what it holds. nullptr when it cannot be opened; *error (when given)
  // then says which file and why.
  static std::shared_ptr<CLogFile> Open(const std::string& path, std::string* error = nullptr);

  // Closes the file: this happens when the last reference to it goes.
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // Appends the text with one write call (continued after a signal or a short write until the
  // whole text is written). FALSE when the file refused it; what was written stays.
  BOOL Write(const std::string& text);

  const std::string& GetPath() const { return path_; }

 private:
  CLogFile(int fd, std::string path);

  const int fd_;
  const std::string path_;
};

// The handle of an owner's log or audit file; an empty one is the closed (invalid) handle.
using LogFileHandle = std::shared_ptr<CLogFile>;
