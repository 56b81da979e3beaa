/*
 * Turns command-line KEY=VALUE pairs into a nested JSON object of changes, typing each value by
 * what the object's current readable form holds at the same path. AssignmentsToJson splits each
 * key on backslashes with SplitKey. It walks `current` and the growing `changes` side by side,
 * then hands the text to TypedValue, which picks ReadNumber, ReadList or the plain text from the
 * type of the current value. The first pair that fails stops the whole conversion and fills `why`.
 */
#include "console/cli/cli_assignments.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Splits at every backslash and keeps empty parts: "Bindings\eth0\InterfaceType" gives three
// names, and a trailing backslash gives an empty last name.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('\\', start);
    parts.push_back(key.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

bool ReadNumber(const std::string& text, nlohmann::ordered_json& value) {
  // These words are matched exactly, before any number is tried, so "True" or "YES" falls through
  // and is refused as a number.
  static const char* const kTrue[] = {"true", "yes", "on"};
  static const char* const kFalse[] = {"false", "no", "off"};
  for (const char* word : kTrue) {
    if (text == word) {
      value = 1;
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (text == word) {
      value = 0;
      return true;
    }
  }
  // Signs and a leading space are refused because strtoull would otherwise skip blanks and accept
  // a minus sign, wrapping "-1" round to a huge value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  // Decimal, or hexadecimal after "0x": a leading zero is not octal here.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  // The same check again after "0x", so "0x-5" cannot slip through.
  if (*digits == '-' || *digits == '+' || *digits == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(digits, &end, hex ? 16 : 10);
  // errno catches values beyond unsigned long long, `end` catches trailing text, and the bound
  // keeps 32 bits: "0x1F" gives 31, "010" gives 10, "4294967296" is refused.
  if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return false;
  value = static_cast<unsigned long long>(number);
  return true;
}

bool ReadList(const std::string& text, nlohmann::ordered_json& value) {
  if (!text.empty() && text[0] == '[') {
    // Text starting with "[" must be a JSON array of strings; with exceptions off, a parse failure
    // yields a discarded value, which is not an array and so is refused.
    value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!value.is_array()) return false;
    for (const auto& item : value) {
      if (!item.is_string()) return false;
    }
    return true;
  }
  value = nlohmann::ordered_json::array();
  if (text.empty()) return true;
  // Otherwise the text splits at commas with outer spaces trimmed: " a, b ,c" gives ["a","b","c"],
  // "a,," gives ["a","",""], and empty text gives an empty list.
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    value.push_back(item);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The value of the text typed as `like` is.
bool TypedValue(const nlohmann::ordered_json& like, const std::string& text,
                nlohmann::ordered_json& value, std::string& expected) {
  if (like.is_number()) {
    expected = "a number 0 to 4294967295";
    return ReadNumber(text, value);
  }
  if (like.is_array()) {
    expected = "texts separated by commas";
    return ReadList(text, value);
  }
  // Anything else the form holds, such as a text, a boolean or null, takes the typed text
  // unchanged.
  value = text;
  return true;
}

}  // namespace

bool AssignmentsToJson(const std::vector<std::string>& assignments,
                       const nlohmann::ordered_json& current, nlohmann::ordered_json& changes,
                       std::string& why) {
  changes = nlohmann::ordered_json::object();
  for (const std::string& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
      why = "\"" + assignment + "\" is not KEY=VALUE";
      return false;
    }
    const std::string key = assignment.substr(0, equals);
    const std::string text = assignment.substr(equals + 1);
    const std::vector<std::string> parts = SplitKey(key);
    // `found` follows the same path through `current` and turns null once a name is missing or a
    // level is not an object; from then on the value is passed on as text.
    const nlohmann::ordered_json* found = &current;
    nlohmann::ordered_json* into = &changes;
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      if (found != nullptr) {
        auto at = found->is_object() ? found->find(parts[i]) : found->end();
        found = at != found->end() ? &*at : nullptr;
      }
      if (!last) {
        // A later pair can turn an earlier value into an object: "A=1" then "A\B=2" leaves A
        // holding only B. For a repeated key, the last pair wins.
        nlohmann::ordered_json& next = (*into)[parts[i]];
        if (!next.is_object()) next = nlohmann::ordered_json::object();
        into = &next;
        continue;
      }
      if (found != nullptr && found->is_object()) {
        why = "\"" + key + "\" is a key of its own: name one of its values (\"" + key +
              "\\...\")";
        return false;
      }
      nlohmann::ordered_json value;
      std::string expected;
      if (found == nullptr) {
        value = text;  // refused by the object's readable form, with the key named
      } else if (!TypedValue(*found, text, value, expected)) {
        why = "bad value for \"" + key + "\": " + expected;
        return false;
      }
      (*into)[parts[i]] = value;
    }
  }
  return true;
}
