// Folders on disk, as the engine's code asks for them.
#pragma once

#include <string>

#include "platform/win_types.h"

// Creates one folder (its parent must exist), mode 0750 less the umask. FALSE with the last
// error set when it cannot: ERROR_ALREADY_EXISTS when something of that name is already there
// (a folder or not), ERROR_PATH_NOT_FOUND when the parent is missing or not a folder,
// ERROR_ACCESS_DENIED otherwise.
BOOL CreateDirectory(const std::string& path);
