// Folders and files on disk, as the engine's code and its tools ask for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

// Creates one folder (its parent must exist), mode 0750 less the umask. FALSE with the last
// error set when it cannot: ERROR_ALREADY_EXISTS when something of that name is already there
// (a folder or not), ERROR_PATH_NOT_FOUND when the parent is missing or not a folder,
// ERROR_ACCESS_DENIED otherwise.
BOOL CreateDirectory(const std::string& path);

// Whether something of that name (a file, a folder) is there.
BOOL FileExists(const std::string& path);

// Replaces the file's contents with `text` in one step: the text is written whole to a new file
// of mode 0600 beside it, which is then renamed over it, so a reader sees the old contents or
// the new ones and never a part. FALSE when it cannot, with *failure "Cannot create <path>: "
// or "Cannot write <path>: " and the system's reason; nothing is left behind then.
BOOL ReplaceFileContents(const std::string& path, const std::string& text, std::string* failure);

// The whole contents of a file, up to maxBytes. FALSE when it cannot be read or is longer, with
// *failure "Cannot read <path>: " and the system's reason (or "longer than <maxBytes> bytes").
BOOL ReadFileContents(const std::string& path, size_t maxBytes, std::string& text,
                      std::string* failure);

// What a path names, symbolic links followed. lastWriteSeconds counts from 1970-01-01 UTC;
// readOnly: the owner may not write it; hidden: its last name begins with ".".
struct FileFacts {
  bool isFolder = false;
  uint64_t size = 0;
  int64_t lastWriteSeconds = 0;
  bool readOnly = false;
  bool hidden = false;
};
// FALSE when nothing of that name can be reached.
BOOL GetFileFacts(const std::string& path, FileFacts& facts);

// The absolute path with every symbolic link, "." and ".." resolved; "" when a part of it is
// missing or cannot be read.
std::string ResolvedPath(const std::string& path);

// The names in a folder, "." and ".." among them, in the order the file system gives them;
// FALSE when the folder cannot be read.
BOOL ListFolder(const std::string& path, std::vector<std::string>& names);
