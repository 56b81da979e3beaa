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

// The folder that holds a file standing beside the program (the client page "Java/Client.htm",
// the icons "Resources/*.gif"), named `relative` to it: the home (".", the current directory)
// when the file is there, else the installed data folder when it is there, else ".". A checkout
// keeps these files in its home; an installed engine finds them in the data folder, so that a
// new version's files reach every home without touching it.
std::string ProgramFileFolder(const std::string& relative);
// The path of that file in that folder.
std::string ProgramFilePath(const std::string& relative);
// The installed data folder: the build's KORVANE_DATA_DIR ("/usr/share/korvane" in the package).
std::string InstalledDataFolder();

// Makes the folder the current directory; FALSE (with the last error set) when that fails.
BOOL SetCurrentDirectory(const std::string& folder);
