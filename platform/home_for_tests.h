// Tests put a folder of their own in place of the installed data folder (see home.h), so that
// what an installed engine finds there is tested without installing anything.
#pragma once

#include <string>

// While set, InstalledDataFolder() answers `folder` (an empty one: no data folder at all).
void SetInstalledDataFolderForTests(const std::string& folder);
void ClearInstalledDataFolderForTests();
