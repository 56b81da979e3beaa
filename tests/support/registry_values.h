// Reading and writing single registry values from tests, by the key's path under
// HKEY_LOCAL_MACHINE.
#pragma once

#include <string>

#include "platform/registry.h"

// The text value, or "-" when the key or the value is missing.
inline std::string RegTextValue(const std::string& path, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return "-";
  char data[1024] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueEx(key, value, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(data) : "-";
}

// The DWORD value, or 0xDEAD when the key or the value is missing.
inline DWORD RegDwordValue(const std::string& path, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS)
    return 0xDEAD;
  DWORD data = 0xDEAD;
  DWORD size = sizeof data;
  DWORD type = 0;
  RegQueryValueEx(key, value, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  return data;
}

// Writes a DWORD value, creating the key; FALSE when that fails.
inline bool RegSetDwordValue(const std::string& path, const char* value, DWORD data) {
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueEx(key, value, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Writes a text value, creating the key; FALSE when that fails.
inline bool RegSetTextValue(const std::string& path, const char* value, const std::string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueEx(key, value, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

inline bool RegKeyPresent(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}
