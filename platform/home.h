// The program's home folder: where the registry store, the logs, the event log, the service
// records' run files and the named objects live. Two homes are two independent engines.
#pragma once

#include <string>

#include "platform/win_types.h"

// Full path of the running executable; empty when it cannot be read.
std::string GetModuleFileName();

// The folder named by $KORVANE_HOME when that is set and not empty, else the folder of the
// running executable. Never ends with "/" (except for the root itself).
std::string GetHomeFolder();

// Makes the folder the current directory; FALSE (with the last error set) when that fails.
BOOL SetCurrentDirectory(const std::string& folder);
