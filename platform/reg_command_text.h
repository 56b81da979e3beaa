// The texts in which the store editor's command line names value types and writes value data,
// as "reg" does: the type names of "add /t", the data text of "add /d", and the data as "query"
// shows it. A codec on strings; the editor's commands are built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/regedit_text.h"

class RegCommandText {
 public:
  // "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_MULTI_SZ", "REG_NONE"; any other
  // type as "REG_0x" and its number in hex.
  static std::string TypeName(DWORD type);
  // The type that "add /t" names (in either case); nullopt for an unknown name and for REG_NONE.
  static std::optional<DWORD> ParseTypeName(std::string_view text);

  // The data as "query" shows it: texts up to their first NUL, a REG_DWORD as 0x and lower-case
  // hex, a REG_MULTI_SZ's strings joined by "\0", anything else as upper-case hex digits.
  static std::string Display(const RegValue& value);

  // The stored bytes of the "add /d" text for the type: a REG_DWORD in decimal or 0x hex (empty
  // is 0), a REG_BINARY as two hex digits per byte, a REG_MULTI_SZ as strings parted by
  // `separator` (none of them empty), any other type as the text and its NUL. nullopt for text
  // that the type cannot take, with the reason in *error.
  static std::optional<std::string> ParseData(DWORD type, const std::string& text,
                                              const std::string& separator, std::string* error);
};
