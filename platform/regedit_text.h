// The REGEDIT4 text of the store editor's export and import, as a codec on strings: it reads a
// file's text into the changes it asks for and writes keys and values as text, and makes no
// registry call. A file looks like this:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Pelmor Software\Korvane\Settings]
//   @="the key's default value"
//   "Path"="C:\\with \"quotes\""          REG_SZ: only \\ and \" are escaped
//   "Port"=dword:00000050                  REG_DWORD: eight hex digits
//   "Blob"=hex:01,02,ff                    REG_BINARY
//   "List"=hex(7):61,00,62,00,\            any other type: hex(type in hex):bytes; long data
//     00                                   goes on after a backslash on the next line
//   "Old"=-                                deletes the value
//
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Gone]    deletes the key with everything below it
//
// The writer gives each key a "[name]" line, a line per value and a blank line, and breaks hex
// data into lines of at most 80 characters. The reader also takes CRLF line ends, a UTF-8
// byte-order mark, blank lines and ";" comments anywhere, spaces around the lines, and the root
// written HKLM in either case. A REG_SZ is written quoted only when the quotes carry it exactly
// (one NUL at its end, no line break); any other text is written as hex(1).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// A key below HKEY_LOCAL_MACHINE, named by its path there.
struct RegKeyName {
  // The components joined by "\", none empty; "" for HKEY_LOCAL_MACHINE itself.
  std::string path;

  // "HKLM" or "HKEY_LOCAL_MACHINE" (either case), optionally followed by "\" and the path;
  // empty components are dropped. nullopt for any other root.
  static std::optional<RegKeyName> Parse(std::string_view text);
  // "HKEY_LOCAL_MACHINE\<path>".
  std::string Full() const;
  RegKeyName Child(const std::string& name) const;
  bool operator==(const RegKeyName& other) const = default;
};

// One value as the store keeps it: "" names the key's default value; the data are raw bytes
// (a REG_SZ with its NUL, a REG_DWORD as 4 little-endian bytes).
struct RegValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;

  // The 4 little-endian bytes of a REG_DWORD.
  static std::string DwordBytes(DWORD value);
  // The data read as a REG_DWORD's 4 little-endian bytes; nullopt unless there are exactly 4.
  std::optional<DWORD> DwordData() const;
  bool operator==(const RegValue& other) const = default;
};

// One change that an import asks for, with the line it was read on.
struct RegImportStep {
  enum class Kind {
    kCreateKey,    // create (or open) `key`; the values that follow belong to it
    kDeleteKey,    // delete `key` with everything below it
    kSetValue,     // set `value` under `key`
    kDeleteValue,  // delete the value named value.name under `key`
  };
  Kind kind = Kind::kCreateKey;
  int line = 0;
  RegKeyName key;
  RegValue value;
  bool operator==(const RegImportStep& other) const = default;
};

// The first mistake of a text: its line (from 1) and what is wrong there.
struct RegeditError {
  int line = 0;
  std::string message;
};

class RegeditText {
 public:
  // What every written text begins with: the format's line and a blank line.
  static constexpr std::string_view kHeader = "REGEDIT4\n\n";

  // The changes that the whole text asks for, in its order, in *steps; or FALSE with the first
  // mistake in *error (and *steps empty). A text with a mistake anywhere gives no steps at all.
  static BOOL Parse(std::string_view text, std::vector<RegImportStep>* steps,
                    RegeditError* error);

  // The key's section: its "[name]" line, a line (or more) per value, and a blank line.
  static std::string FormatKey(const RegKeyName& key, const std::vector<RegValue>& values);
  // One value's "name"=data, without a line end; hex data may go on over several lines.
  static std::string FormatValue(const RegValue& value);
};
