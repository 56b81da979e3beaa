// The plain registry values of a service class as a table: each row names a value, the field it
// is stored from and loaded into, and the default a load takes when the value is missing. One
// table gives both directions, so that a value cannot be saved under one name and loaded under
// another; the rows are written and read in the table's order.
#pragma once

#include <string>
#include <variant>

#include "engine/registry_helpers.h"
#include "platform/win_types.h"

template <class T>
struct CSettingRow {
  const char* name;
  std::variant<DWORD T::*, BOOL T::*, std::string T::*> field;
  DWORD defaultNumber = 0;            // for a DWORD or BOOL field
  const char* defaultText = "";       // for a text field
  DWORD T::*defaultFrom = nullptr;    // when set, a number's default is that field's value
};

// Writes each row's field under keyPath of the product key: numbers as DWORD, texts as strings.
template <class T, size_t N>
void SaveSettingRows(const T& object, const std::string& keyPath, const CSettingRow<T> (&rows)[N]) {
  const char* key = keyPath.c_str();
  for (const CSettingRow<T>& row : rows) {
    if (auto number = std::get_if<DWORD T::*>(&row.field)) {
      RegSetInt(key, row.name, object.**number);
    } else if (auto flag = std::get_if<BOOL T::*>(&row.field)) {
      RegSetInt(key, row.name, static_cast<DWORD>(object.**flag));
    } else {
      RegSetString(key, row.name, (object.*std::get<std::string T::*>(row.field)).c_str());
    }
  }
}

// Reads each row's value into its field, or the row's default when the value is missing.
template <class T, size_t N>
void LoadSettingRows(T& object, const std::string& keyPath, const CSettingRow<T> (&rows)[N]) {
  const char* key = keyPath.c_str();
  for (const CSettingRow<T>& row : rows) {
    const DWORD fallback = row.defaultFrom != nullptr ? object.*row.defaultFrom : row.defaultNumber;
    if (auto number = std::get_if<DWORD T::*>(&row.field)) {
      object.**number = RegGetInt(key, row.name, fallback);
    } else if (auto flag = std::get_if<BOOL T::*>(&row.field)) {
      object.**flag = static_cast<BOOL>(RegGetInt(key, row.name, fallback));
    } else {
      object.*std::get<std::string T::*>(row.field) = RegGetString(key, row.name, row.defaultText);
    }
  }
}
