/*
 * Applies command-line settings to an object. A JSON file goes straight through
 * ConsoleObjectFromJson. KEY=VALUE pairs are turned into JSON against the object's readable form
 * as it stands after the file, so a pair sees what the file already set.
 */
#include "console/cli/cli_settings.h"

#include "console/cli/cli_session.h"
#include "console/console_json.h"
#include "platform/file_system.h"

namespace {

// A settings file longer than this is not one.
constexpr size_t kMaxSettingsFile = 16u << 20;

}  // namespace

nlohmann::ordered_json ReadJsonFile(const std::string& path) {
  std::string text;
  std::string why;
  if (!ReadFileContents(path, kMaxSettingsFile, text, &why)) ThrowBadUsage(why);
  // With exceptions off, text that is not JSON parses to a discarded value, which fails the object
  // test below with the same message.
  const nlohmann::ordered_json file = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!file.is_object()) ThrowBadUsage(path + " does not hold one JSON object");
  return file;
}

nlohmann::ordered_json ReadableForm(CObject& object) {
  nlohmann::ordered_json json;
  std::string why;
  if (!ConsoleObjectToJson(object, json, why)) ThrowRefused(why);
  return json;
}

void ApplySettings(CObject& object, const std::vector<std::string>& assignments,
                   const std::string& fromFile) {
  std::string why;
  if (!fromFile.empty()) {
    const nlohmann::ordered_json file = ReadJsonFile(fromFile);
    if (!ConsoleObjectFromJson(file, object, why)) ThrowBadUsage(fromFile + ": " + why);
  }
  if (assignments.empty()) return;
  nlohmann::ordered_json changes;
  if (!AssignmentsToJson(assignments, ReadableForm(object), changes, why)) ThrowBadUsage(why);
  if (!ConsoleObjectFromJson(changes, object, why)) ThrowBadUsage(why);
}
