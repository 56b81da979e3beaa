// KEY=VALUE pairs of a command line as JSON for an object's readable form: each value typed as
// the form has it under that key.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The JSON that the pairs make, each KEY a name of the readable form `current` (subkeys joined
// with "\": "Bindings\eth0\InterfaceType") and each VALUE read as the type found there: a number
// (decimal, 0x hexadecimal, or true/yes/on and false/no/off for 1 and 0), a text as it stands,
// a list of texts separated by commas (or a JSON array). A key the form lacks is passed on as a
// text, for ConsoleObjectFromJson to refuse with its name. FALSE (with why, naming the key)
// for a pair without "=", a key that names a subkey, or a value that does not read as its type.
bool AssignmentsToJson(const std::vector<std::string>& assignments,
                       const nlohmann::ordered_json& current, nlohmann::ordered_json& changes,
                       std::string& why);
