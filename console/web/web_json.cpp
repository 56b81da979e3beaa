/*
 * Reads request bodies and shapes answers. ParseRequestObject scans the nesting depth before
 * handing the text to the nlohmann parser, and the Read*Key helpers check one key's type and name
 * that key in why. Settings reach an engine object only through ApplyRequestSettings, which
 * refuses a Password key before ConsoleObjectFromJson runs. Objects go out through
 * ShownObjectJson, which strips every Password key after conversion.
 */
#include "console/web/web_json.h"

#include "console/console_json.h"

namespace {

const char kPasswordKey[] = "Password";

// Whether arrays and objects nest deeper than the bound anywhere in the text (strings skipped).
bool NestsTooDeep(const std::string& text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string, and
      // brackets inside strings never count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With the bound of 32, thirty-two nested openers pass and the thirty-third is refused.
      // Closers at depth zero are ignored so the count cannot wrap, and unbalanced text is left
      // for the parser to refuse.
      if (++depth > kMaxRequestDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string Quoted(const char* key) { return std::string("\"") + key + "\""; }

}  // namespace

bool ParseRequestObject(const std::string& body, nlohmann::ordered_json& object, std::string& why) {
  if (NestsTooDeep(body)) {
    why = "the body is nested too deeply";
    return false;
  }
  try {
    object = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    why = std::string("the body is not JSON: ") + e.what();
    return false;
  }
  if (!object.is_object()) {
    why = "the body must be a JSON object";
    return false;
  }
  return true;
}

std::string WebJsonText(const nlohmann::ordered_json& json) {
  // Indent -1 gives compact text with no line breaks, which keeps an event's data on one line. The
  // replace handler puts U+FFFD in place of bytes that are not UTF-8 instead of throwing.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ReadTextKey(const nlohmann::ordered_json& object, const char* key, bool required,
                 std::string& value, std::string& why) {
  const auto found = object.find(key);
  if (found == object.end()) {
    if (required) why = Quoted(key) + " is missing";
    // An optional key that is missing leaves both value and why untouched.
    return !required;
  }
  if (!found->is_string()) {
    why = Quoted(key) + " must be a text";
    return false;
  }
  value = found->get<std::string>();
  return true;
}

bool ReadTextListKey(const nlohmann::ordered_json& object, const char* key,
                     std::vector<std::string>& values, bool& present, std::string& why) {
  const auto found = object.find(key);
  present = found != object.end();
  if (!present) return true;
  bool good = found->is_array();
  if (good) {
    for (const auto& item : *found) good = good && item.is_string();
  }
  if (!good) {
    why = Quoted(key) + " must be a list of texts";
    return false;
  }
  // Reached only after every item proved to be a text, so a refused list such as ["a", 1] leaves
  // values as it was.
  values.clear();
  for (const auto& item : *found) values.push_back(item.get<std::string>());
  return true;
}

bool ReadObjectKey(const nlohmann::ordered_json& object, const char* key,
                   nlohmann::ordered_json& value, std::string& why) {
  const auto found = object.find(key);
  if (found == object.end()) {
    value = nlohmann::ordered_json::object();
    return true;
  }
  if (!found->is_object()) {
    why = Quoted(key) + " must be an object";
    return false;
  }
  value = *found;
  return true;
}

namespace {

// Whether a "Password" key stands anywhere in the settings, subkeys included.
bool NamesAPassword(const nlohmann::ordered_json& settings) {
  if (!settings.is_object()) return false;
  for (const auto& [key, value] : settings.items())
    if (key == kPasswordKey || NamesAPassword(value)) return true;
  return false;
}

// Takes every "Password" key out, subkeys included (a dial-up profile holds one).
void ErasePasswords(nlohmann::ordered_json& json) {
  if (!json.is_object()) return;
  json.erase(kPasswordKey);
  for (auto& [key, value] : json.items()) ErasePasswords(value);
}

}  // namespace

bool ApplyRequestSettings(const nlohmann::ordered_json& settings, CObject& object,
                          std::string& why) {
  if (NamesAPassword(settings)) {
    why = "a password is not a setting: it has a call of its own";
    return false;
  }
  // The password scan runs first, so a refused body applies nothing.
  return ConsoleObjectFromJson(settings, object, why);
}

bool ShownObjectJson(CObject& object, nlohmann::ordered_json& json, std::string& why) {
  if (!ConsoleObjectToJson(object, json, why)) return false;
  ErasePasswords(json);
  return true;
}
