// Folders and files on disk, as the engine's code and its tools ask for them.
#pragma once

#include <string>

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
