/*
 * Lists the value names of a product-key subkey by opening the root and the subkey for reading and
 * enumerating by index until the registry reports an error other than a too-small buffer.
 */
#include "access/registry_value_names.h"

#include "engine/registry_helpers.h"

namespace {
constexpr DWORD kMaxValueName = 512;
}  // namespace

std::vector<std::string> RegGetValueNames(const std::string& keyPath) {
  std::vector<std::string> names;
  HKEY root = RegOpenRootKey();
  if (root == nullptr) return names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, keyPath.c_str(), KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[kMaxValueName + 1];
      DWORD size = sizeof name;
      const LONG error = RegEnumValue(key, index, name, &size, nullptr, nullptr, nullptr);
      // A name too long for the buffer is skipped by moving on to the next index.
      if (error == ERROR_MORE_DATA) continue;
      if (error != ERROR_SUCCESS) break;
      // On success size holds the name's length without its terminating NUL.
      names.emplace_back(name, size);
    }
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return names;
}
