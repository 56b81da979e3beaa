// The web console's JSON in and out: a request body read into one object (bounded in nesting,
// every fault said with the key named), the readable-form settings of a request applied to an
// engine object, and JSON text for an answer (bytes that are not UTF-8 become U+FFFD, so that
// no text the engine holds can stop an answer).
//
//   nlohmann::ordered_json body;
//   std::string why, name;
//   if (!ParseRequestObject(request.body, body, why) ||
//       !ReadTextKey(body, "Name", true, name, why)) return BadRequest(why);  // 400, why
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class CObject;

// Arrays and objects inside one another deeper than this are refused.
constexpr size_t kMaxRequestDepth = 32;

// The body as one JSON object; FALSE (with why: "the body is not JSON: ...", "the body must be
// a JSON object", "the body is nested too deeply") otherwise.
bool ParseRequestObject(const std::string& body, nlohmann::ordered_json& object, std::string& why);

// The answer's text.
std::string WebJsonText(const nlohmann::ordered_json& json);

// The object's key as a text. A missing key is FALSE when required (why: "\"Name\" is
// missing"), else TRUE with value untouched; a key of another type is FALSE ("\"Name\" must be
// a text").
bool ReadTextKey(const nlohmann::ordered_json& object, const char* key, bool required,
                 std::string& value, std::string& why);
// The same for a list of texts; present says whether the key was there.
bool ReadTextListKey(const nlohmann::ordered_json& object, const char* key,
                     std::vector<std::string>& values, bool& present, std::string& why);
// The same for an object (settings); a missing key gives an empty object.
bool ReadObjectKey(const nlohmann::ordered_json& object, const char* key,
                   nlohmann::ordered_json& value, std::string& why);

// Applies the settings (readable form, console/console_json.h) to the object; FALSE (with why,
// the key named) when refused, the object then as it was. A password is never a setting, at
// any depth.
bool ApplyRequestSettings(const nlohmann::ordered_json& settings, CObject& object,
                          std::string& why);
// The object's readable form without any password (a subkey's too); FALSE (with why) for a class without one.
bool ShownObjectJson(CObject& object, nlohmann::ordered_json& json, std::string& why);
