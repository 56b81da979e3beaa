// Fuzzes the local web server's reading of a request path: an accepted name never holds a NUL
// or a ".." segment, as it came or decoded, and never a back slash; an internal resource name
// is always a plain icon name in the one folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxies/www/local_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string resource(reinterpret_cast<const char*>(data), size);
  std::string name;
  if (DecodeLocalPath(resource, name)) {
    if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos ||
        HasParentSegment(name) || HasParentSegment(resource))
      std::abort();
  } else if (!name.empty()) {
    std::abort();
  }
  if (IsInternalResourceName(resource) &&
      (resource.compare(0, 10, "Resources/") != 0 ||
       resource.find_first_of(std::string("/\\\0", 3), 10) != std::string::npos))
    std::abort();
  return 0;
}
