/*
 * Formats what korvane-console prints for a person: padded tables, and settings flattened from
 * nested JSON into one line per value. FormatSettings flattens through FlattenInto, which recurses
 * into subobjects and renders each leaf with FormatSettingValue; it then aligns the values after
 * the longest name.
 */
#include "console/cli/cli_output.h"

#include <algorithm>

namespace {

void FlattenInto(const nlohmann::ordered_json& json, const std::string& prefix,
                 std::vector<ConsoleTableRow>& rows) {
  // Names grow with the path: {"Bindings":{"eth0":{}}} gives the single row "Bindings\eth0\" with
  // no value.
  for (const auto& [key, value] : json.items()) {
    const std::string name = prefix + key;
    if (!value.is_object()) {
      rows.push_back({name, FormatSettingValue(value)});
    } else if (value.empty()) {
      rows.push_back({name + "\\", ""});
    } else {
      FlattenInto(value, name + "\\", rows);
    }
  }
}

}  // namespace

std::string FormatTable(const ConsoleTableRow& headings, const std::vector<ConsoleTableRow>& rows,
                        const std::string& none) {
  if (rows.empty()) return none + "\n";
  // Only as many columns as there are headings are measured and written; cells beyond them are
  // dropped.
  std::vector<size_t> widths(headings.size(), 0);
  auto measure = [&](const ConsoleTableRow& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  };
  measure(headings);
  for (const ConsoleTableRow& row : rows) measure(row);
  std::string text;
  auto write = [&](const ConsoleTableRow& row) {
    std::string line;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : "";
      line += cell;
      // Padding is the column width minus the cell plus two: "Name" over a 13-character cell gets
      // 11 spaces. Trailing blanks are trimmed afterwards.
      if (i + 1 < widths.size()) line += std::string(widths[i] - cell.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  };
  write(headings);
  for (const ConsoleTableRow& row : rows) write(row);
  return text;
}

std::string FormatSettings(const nlohmann::ordered_json& json) {
  std::vector<ConsoleTableRow> rows;
  FlattenInto(json, "", rows);
  size_t width = 0;
  for (const ConsoleTableRow& row : rows) width = std::max(width, row[0].size());
  std::string text;
  for (const ConsoleTableRow& row : rows) {
    std::string line = row[0];
    // A row whose value is empty, such as an empty subkey or an empty text, is written as its name
    // alone.
    if (!row[1].empty()) line += std::string(width - row[0].size() + 2, ' ') + row[1];
    text += line + "\n";
  }
  return text;
}

std::string FormatSettingValue(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string joined;
    for (const auto& item : value) {
      if (!joined.empty()) joined += ", ";
      joined += FormatSettingValue(item);
    }
    return joined;
  }
  // Numbers, booleans and anything else print as compact JSON.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
