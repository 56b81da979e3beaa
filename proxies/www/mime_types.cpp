#include "proxies/www/mime_types.h"

#include "engine/text_helpers.h"
#include "engine/registry_helpers.h"

namespace {

const char kMimeTypesKey[] = "MimeTypes";

struct BuiltInType {
  const char* extension;
  const char* type;
};

// Extensions compared without regard to case.
const BuiltInType kBuiltInTypes[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"ief", "image/ief"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"png", "image/x-png"},
    {"pcd", "image/x-photo-cd"},
    {"bmp", "image/x-MS-bmp"},
    {"rle", "image/x-MS-bmp"},
    {"rgb", "image/x-rgb"},
    {"xbm", "image/x-xbitmap"},
    {"exe", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"gz", "application/x-gzip"},
    {"zip", "application/x-zip-compressed"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"ai", "application/postscript"},
    {"hqx", "application/mac-binhex40"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"mp2", "audio/x-mpeg"},
    {"mpa", "audio/x-mpeg"},
    {"abs", "audio/x-mpeg"},
    {"ra", "audio/x-pn-realaudio"},
    {"ram", "audio/x-pn-realaudio"},
    {"wav", "audio/x-wav"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"qt", "video/quicktime"},
    {"mov", "video/quicktime"},
    {"mpv2", "video/x-mpeg2"},
    {"mp2v", "video/x-mpeg2"},
    {"avi", "video/x-msvideo"},
    {"vdo", "video/vdo"},
};

// Compared exactly: a lower-case "z" is not a compressed file.
const BuiltInType kCaseSensitiveTypes[] = {
    {"Z", "application/x-compress"},
};

// The built-in type of an extension, or nullptr.
const char* BuiltInTypeOf(const std::string& extension) {
  for (const BuiltInType& row : kCaseSensitiveTypes) {
    if (extension == row.extension) return row.type;
  }
  for (const BuiltInType& row : kBuiltInTypes) {
    if (TextEqualsNoCase(extension, row.extension)) return row.type;
  }
  return nullptr;
}

}  // namespace

void GetMimeType(const std::string& name, std::string& type) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    type = name == "/" ? "text/html" : RegGetString(kMimeTypesKey, "NoExtension", "text/plain");
    return;
  }
  // Everything after the last dot, even when that dot is in a folder's name.
  const std::string extension = name.substr(dot + 1);
  // A name ending in "." has an empty extension; it is not looked up, since the empty value
  // name would read the key's own default value.
  if (!extension.empty()) {
    type = RegGetString(kMimeTypesKey, extension.c_str(), "");
    if (!type.empty()) return;
    if (const char* builtIn = BuiltInTypeOf(extension)) {
      type = builtIn;
      return;
    }
  }
  type = RegGetString(kMimeTypesKey, "DefaultMimeType", "application/unknown");
}

std::string GetMimeType(const std::string& name) {
  std::string type;
  GetMimeType(name, type);
  return type;
}
