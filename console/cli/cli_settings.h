// The settings a command line changes: KEY=VALUE pairs and JSON files, applied to an object
// through its readable form (console/console_json.h), so that the object's own registry names
// and types decide what a key is and how its value reads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/cli/cli_assignments.h"

class CObject;

// Applies the JSON file (when fromFile is not empty; one JSON object) and then the pairs to the
// object. Nothing is applied and the run ends with kExitBadUsage, the key named, when either
// is refused.
void ApplySettings(CObject& object, const std::vector<std::string>& assignments,
                   const std::string& fromFile);

// The JSON object in the file; ends the run with kExitBadUsage when it cannot be read or holds
// anything else.
nlohmann::ordered_json ReadJsonFile(const std::string& path);

// The readable form of the object; ends the run with kExitRefused when its class has none.
nlohmann::ordered_json ReadableForm(CObject& object);
