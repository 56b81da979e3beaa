// Folders and files on disk, as the engine's code and its tools ask for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win_types.h"

// Creates one folder (its parent must exist), mode 0750 less the umask. FALSE with the last
// error set when it cannot: ERROR_ALREADY_EXISTS when something of that name is already there
// (a folder or not), ERROR_PATH_NOT_FOUND when the parent is missing or not a folder,
// ERROR_ACCESS_DENIED otherwise.
BOOL CreateDirectory(const std::string& path);

// Creates the folder and the folders above it that are missing, as CreateDirectory does; an
// existing folder is no error. Nothing is said when a level cannot be made.
void CreateFolders(const std::string& path);

// Whether something of that name (a file, a folder) is there.
BOOL FileExists(const std::string& path);
// Whether the system says that nothing of that name is there: FALSE both when something is and
// when it cannot tell (a folder on the way that may not be searched).
BOOL FileIsMissing(const std::string& path);

// How OpenFile opens a file. A file it creates has mode 0666 less the umask; every file it opens
// is closed in the programs the process starts.
enum class FileOpening {
  kRead,    // for reading; the file must exist
  kWrite,   // for writing from its start: created when missing, else emptied
  kAppend,  // for writing at its end: created when missing
  kUpdate,  // for reading and writing from its start: created when missing, kept when there
};
// The file as a stdio stream (binary, the caller closes it with fclose); nullptr with errno set
// when it cannot be opened.
std::FILE* OpenFile(const std::string& path, FileOpening how);
// The whole contents of a file into `text`; FALSE with errno set when it cannot be opened. A
// read that fails part way ends the text where it stopped.
BOOL ReadFileContents(const std::string& path, std::string& text);
// Removes a file (or an empty folder); FALSE when it cannot.
BOOL DeleteFile(const std::string& path);
// Gives a file another name, replacing a file of that name; FALSE when it cannot.
BOOL RenameFile(const std::string& from, const std::string& to);
// Cuts a file to `size` bytes (or lengthens it with zeros); FALSE when it cannot.
BOOL SetFileSize(const std::string& path, uint64_t size);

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
// diskBytes: what its blocks take on disk; readOnly: the owner may not write it; hidden: its
// last name begins with ".".
struct FileFacts {
  bool isFolder = false;
  uint64_t size = 0;
  uint64_t diskBytes = 0;
  int64_t lastWriteSeconds = 0;
  bool readOnly = false;
  bool hidden = false;
};
// FALSE when nothing of that name can be reached.
BOOL GetFileFacts(const std::string& path, FileFacts& facts);

// The unit in which the file system that holds the path gives files their room (the size of
// its blocks); 0 when the path cannot be reached.
uint64_t FileSystemBlockSize(const std::string& path);

// The absolute path with every symbolic link, "." and ".." resolved; "" when a part of it is
// missing or cannot be read.
std::string ResolvedPath(const std::string& path);

// The names in a folder, "." and ".." among them, in the order the file system gives them;
// FALSE when the folder cannot be read.
BOOL ListFolder(const std::string& path, std::vector<std::string>& names);
