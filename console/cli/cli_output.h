// How korvane-console shows things to a person: short aligned tables for lists, and the readable
// form of one object as "key  value" lines (subkeys joined with "\", as the registry names them).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using ConsoleTableRow = std::vector<std::string>;

// The rows under the headings, each column as wide as its widest cell and two spaces apart; the
// last column is not padded. A row shorter than the headings leaves its last cells empty. With
// no rows, the line `none` alone ("No users."): headings over nothing read as a fault.
std::string FormatTable(const ConsoleTableRow& headings, const std::vector<ConsoleTableRow>& rows,
                        const std::string& none);

// The JSON object's values one per line, "Key\Subkey\Value  value", in the object's order: a
// number as a number, a text as it stands, an array of texts joined with ", ", an empty subkey
// as its name with "\" and nothing after it.
std::string FormatSettings(const nlohmann::ordered_json& json);

// A JSON value (a number, a text, an array of texts) as one word of a table or a settings line.
std::string FormatSettingValue(const nlohmann::ordered_json& value);
