// korvane-reg: the registry store's editor, modelled on the Windows "reg" tool. It works on the
// store in the home ($KORVANE_HOME, else the folder of this program) and knows one root,
// HKEY_LOCAL_MACHINE (also written HKLM).
//
//   korvane-reg query  <key> [/v <name> | /ve] [/s]
//   korvane-reg add    <key> [/v <name> | /ve] [/t <type>] [/s <separator>] [/d <data>] [/f]
//   korvane-reg delete <key> [/v <name> | /ve | /va] [/f]
//   korvane-reg export <key> <file> [/y]
//   korvane-reg import <file>
//
// Export and import use the REGEDIT4 text format. An import is read whole before anything is
// written, so a file with a mistake changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/home.h"
#include "platform/registry.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  korvane-reg query  <key> [/v <name> | /ve] [/s]\n"
    "  korvane-reg add    <key> [/v <name> | /ve] [/t <type>] [/s <separator>] [/d <data>] [/f]\n"
    "  korvane-reg delete <key> [/v <name> | /ve | /va] [/f]\n"
    "  korvane-reg export <key> <file> [/y]\n"
    "  korvane-reg import <file>\n"
    "\n"
    "  <key>   HKLM\\<path> or HKEY_LOCAL_MACHINE\\<path>\n"
    "  /v      the value's name; /ve the key's default value; /va every value of the key\n"
    "  /t      REG_SZ (the default), REG_EXPAND_SZ, REG_DWORD, REG_BINARY or REG_MULTI_SZ\n"
    "  /d      the data: REG_DWORD in decimal or 0x hex, REG_BINARY as hex digits,\n"
    "          REG_MULTI_SZ as strings separated by \\0 (or by the /s character)\n"
    "  /s      query: every subkey below the key; add: the REG_MULTI_SZ separator\n"
    "  /f      no question before overwriting or deleting\n"
    "  /y      export: overwrite the file (it always is)\n"
    "\n"
    "The store is registry.db in $KORVANE_HOME, else in this program's folder.\n";

const char kRootName[] = "HKEY_LOCAL_MACHINE";
const char kNotFound[] = "The system was unable to find the specified registry key or value.";

// A failure that ends the command: its message goes to stderr and the exit code is 1.
struct CommandError {
  std::string message;
};

// Thrown for arguments that make no command: the usage text is shown.
struct UsageError {
  std::string message;
};

bool EqualsNoCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string Win32Message(LONG error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return kNotFound;
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_KEY_DELETED:
      return "The key was deleted meanwhile.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect (a key name is longer than 255 characters?).";
    default:
      return "The registry call failed with error " + std::to_string(error) + ".";
  }
}

// ---- Key paths ---------------------------------------------------------------------------------

// A key below HKEY_LOCAL_MACHINE: its path there (without empty components) and its full name.
struct KeyName {
  std::string path;  // "" for the root itself
  std::string Full() const { return path.empty() ? kRootName : std::string(kRootName) + "\\" + path; }
  KeyName Child(const std::string& name) const { return {path.empty() ? name : path + "\\" + name}; }
};

std::optional<KeyName> ParseKeyName(const std::string& text) {
  size_t slash = text.find('\\');
  std::string root = text.substr(0, slash);
  if (!EqualsNoCase(root, "HKLM") && !EqualsNoCase(root, kRootName)) return std::nullopt;
  KeyName key;
  if (slash == std::string::npos) return key;
  std::stringstream rest(text.substr(slash + 1));
  std::string component;
  while (std::getline(rest, component, '\\')) {
    if (component.empty()) continue;
    if (!key.path.empty()) key.path += '\\';
    key.path += component;
  }
  return key;
}

// An open key, closed at the end of its scope.
class OpenKey {
 public:
  OpenKey() = default;
  explicit OpenKey(HKEY key) : key_(key) {}
  OpenKey(OpenKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  OpenKey& operator=(OpenKey&& other) noexcept {
    std::swap(key_, other.key_);
    return *this;
  }
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

LONG Open(const KeyName& key, REGSAM access, OpenKey* result) {
  HKEY handle = nullptr;
  LONG error = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.path.c_str(), access, &handle);
  if (error == ERROR_SUCCESS) *result = OpenKey(handle);
  return error;
}

OpenKey OpenOrFail(const KeyName& key, REGSAM access) {
  OpenKey result;
  LONG error = Open(key, access, &result);
  if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
  return result;
}

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD size = sizeof name;
    LONG error = RegEnumKeyEx(key, index, name, &size);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
    names.emplace_back(name, size);
  }
  return names;
}

std::vector<Value> Values(HKEY key) {
  std::vector<Value> values;
  for (DWORD index = 0;;) {
    std::vector<char> name(16384);
    DWORD nameSize = static_cast<DWORD>(name.size());
    Value value;
    DWORD dataSize = 0;
    LONG error = RegEnumValue(key, index, name.data(), &nameSize, &value.type, nullptr, &dataSize);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
    value.name.assign(name.data(), nameSize);
    value.data.resize(dataSize);
    nameSize = static_cast<DWORD>(name.size());
    error = RegEnumValue(key, index, name.data(), &nameSize, &value.type,
                         reinterpret_cast<BYTE*>(value.data.data()), &dataSize);
    if (error == ERROR_MORE_DATA) continue;  // changed meanwhile: read this index again
    if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
    value.data.resize(dataSize);
    values.push_back(std::move(value));
    ++index;
  }
  return values;
}

std::optional<Value> QueryValue(HKEY key, const std::string& name) {
  Value value;
  value.name = name;
  for (;;) {
    DWORD size = 0;
    LONG error = RegQueryValueEx(key, name.c_str(), &value.type, nullptr, &size);
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
    value.data.resize(size);
    error = RegQueryValueEx(key, name.c_str(), &value.type,
                            reinterpret_cast<BYTE*>(value.data.data()), &size);
    if (error == ERROR_MORE_DATA) continue;
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
    value.data.resize(size);
    return value;
  }
}

// Deletes a key with everything below it. A child that cannot be deleted is passed over, so the
// walk ends; the key itself then stays too and the error is returned.
LONG DeleteTree(const KeyName& key) {
  OpenKey opened;
  LONG error = Open(key, KEY_READ, &opened);
  if (error != ERROR_SUCCESS) return error;
  for (DWORD index = 0;;) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyEx(opened.get(), index, name, &size) != ERROR_SUCCESS) break;
    if (DeleteTree(key.Child(std::string(name, size))) != ERROR_SUCCESS) ++index;
  }
  opened = OpenKey();
  return RegDeleteKey(HKEY_LOCAL_MACHINE, key.path.c_str());
}

// ---- Value types and data texts ----------------------------------------------------------------

struct TypeName {
  DWORD type;
  const char* name;
};

const TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},     {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
};

std::string TypeToName(DWORD type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "REG_0x" + std::to_string(type);
}

DWORD LittleEndianDword(const std::string& data) {
  DWORD value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<DWORD>(static_cast<BYTE>(data[i])) << (8 * i);
  return value;
}

std::string DwordBytes(DWORD value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string HexDigits(const std::string& data, bool upper, const char* separator) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) text += separator;
    BYTE byte = static_cast<BYTE>(data[i]);
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The data as "reg query" shows it.
std::string DisplayData(const Value& value) {
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return std::string(value.data.c_str());
    case REG_DWORD:
      if (value.data.size() == 4) {
        char text[16];
        snprintf(text, sizeof text, "0x%x", LittleEndianDword(value.data));
        return text;
      }
      break;
    case REG_MULTI_SZ: {
      std::string text;
      size_t start = 0;
      while (start < value.data.size()) {
        size_t end = value.data.find('\0', start);
        if (end == std::string::npos) end = value.data.size();
        if (end == start) break;
        if (!text.empty()) text += "\\0";
        text += value.data.substr(start, end - start);
        start = end + 1;
      }
      return text;
    }
  }
  return HexDigits(value.data, true, "");
}

std::optional<DWORD> ParseTypeName(const std::string& text) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type != REG_NONE && EqualsNoCase(text, entry.name)) return entry.type;
  }
  return std::nullopt;
}

// The data text of "add /d" as stored bytes.
std::string DataFromText(DWORD type, const std::string& text, const std::string& separator) {
  switch (type) {
    case REG_DWORD: {
      if (text.empty()) return DwordBytes(0);
      bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const std::string digits = hex ? text.substr(2) : text;
      unsigned long long value = 0;
      for (char c : digits) {
        int digit = hex ? HexDigitValue(c) : (isdigit(static_cast<unsigned char>(c)) ? c - '0' : -1);
        if (digit < 0) throw CommandError{"Invalid REG_DWORD data \"" + text + "\"."};
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0xFFFFFFFFull) {
          throw CommandError{"REG_DWORD data \"" + text + "\" does not fit in 32 bits."};
        }
      }
      return DwordBytes(static_cast<DWORD>(value));
    }
    case REG_BINARY: {
      if (text.size() % 2 != 0) {
        throw CommandError{"REG_BINARY data needs two hex digits per byte."};
      }
      std::string bytes;
      for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigitValue(text[i]);
        int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) throw CommandError{"Invalid REG_BINARY data \"" + text + "\"."};
        bytes += static_cast<char>(high * 16 + low);
      }
      return bytes;
    }
    case REG_MULTI_SZ: {
      std::string bytes;
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end == start) {
          throw CommandError{"REG_MULTI_SZ data must not hold an empty string."};
        }
        bytes += text.substr(start, end - start);
        bytes += '\0';
        start = end == text.size() ? end : end + separator.size();
      }
      bytes += '\0';
      return bytes;
    }
    default:  // REG_SZ, REG_EXPAND_SZ
      return text + '\0';
  }
}

// ---- REGEDIT4 text -----------------------------------------------------------------------------

std::string QuoteRegText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// A REG_SZ that the quoted form carries exactly: one NUL at its end and no line breaks.
bool IsPlainText(const std::string& data) {
  return !data.empty() && data.find('\0') == data.size() - 1 &&
         data.find_first_of("\r\n") == std::string::npos;
}

// `prefix` followed by the bytes as "xx,xx", broken into lines of at most 80 characters.
std::string HexLines(const std::string& prefix, const std::string& data) {
  constexpr size_t kLineLimit = 80;
  std::string text = prefix;
  size_t lineLength = prefix.size();
  for (size_t i = 0; i < data.size(); ++i) {
    std::string piece = HexDigits(data.substr(i, 1), false, "");
    if (i + 1 < data.size()) piece += ',';
    if (i > 0 && lineLength + piece.size() + 1 > kLineLimit) {
      text += "\\\n  ";
      lineLength = 2;
    }
    text += piece;
    lineLength += piece.size();
  }
  return text;
}

std::string ExportValue(const Value& value) {
  std::string line = value.name.empty() ? "@=" : QuoteRegText(value.name) + "=";
  if (value.type == REG_SZ && IsPlainText(value.data)) {
    return line + QuoteRegText(value.data.substr(0, value.data.size() - 1));
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char text[16];
    snprintf(text, sizeof text, "dword:%08x", LittleEndianDword(value.data));
    return line + text;
  }
  if (value.type == REG_BINARY) return HexLines(line + "hex:", value.data);
  char type[32];
  snprintf(type, sizeof type, "hex(%x):", value.type);
  return HexLines(line + type, value.data);
}

void ExportKey(const KeyName& key, std::ostream& out) {
  OpenKey opened = OpenOrFail(key, KEY_READ);
  out << "[" << key.Full() << "]\n";
  for (const Value& value : Values(opened.get())) out << ExportValue(value) << "\n";
  out << "\n";
  for (const std::string& child : SubkeyNames(opened.get())) ExportKey(key.Child(child), out);
}

// One change that an import makes, from the line it was read on.
struct ImportStep {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  int line;
  KeyName key;
  Value value;
};

struct ParseError {
  int line;
  std::string message;
};

std::string TrimRight(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string TrimLeft(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// Reads the lines of one REGEDIT4 file into the changes it asks for.
class RegeditParser {
 public:
  explicit RegeditParser(const std::string& text) {
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines_.push_back(TrimRight(line));
    if (!lines_.empty() && lines_[0].compare(0, 3, "\xEF\xBB\xBF") == 0) lines_[0].erase(0, 3);
  }

  std::vector<ImportStep> Parse() {
    std::vector<ImportStep> steps;
    bool header = false;
    bool inKey = false;
    KeyName current;
    for (next_ = 0; next_ < lines_.size();) {
      int number = static_cast<int>(next_) + 1;
      std::string line = TrimLeft(lines_[next_++]);
      if (line.empty() || line[0] == ';') continue;
      if (!header) {
        if (line != "REGEDIT4") throw ParseError{number, "the file does not begin with REGEDIT4"};
        header = true;
        continue;
      }
      if (line[0] == '[') {
        ImportStep step = ParseSection(line, number);
        inKey = step.kind == ImportStep::kCreateKey;
        current = step.key;
        steps.push_back(std::move(step));
      } else if (line[0] == '"' || line[0] == '@') {
        if (!inKey) throw ParseError{number, "a value stands outside a key section"};
        ImportStep step = ParseValue(line, number);
        step.key = current;
        steps.push_back(std::move(step));
      } else {
        throw ParseError{number, "neither a [key] section nor a \"name\"=value line"};
      }
    }
    if (!header) throw ParseError{1, "the file does not begin with REGEDIT4"};
    return steps;
  }

 private:
  ImportStep ParseSection(const std::string& line, int number) {
    if (line.back() != ']') throw ParseError{number, "the key section does not end with ]"};
    bool remove = line.size() > 1 && line[1] == '-';
    std::string name = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
    std::optional<KeyName> key = ParseKeyName(name);
    if (!key) throw ParseError{number, "the key does not begin with HKEY_LOCAL_MACHINE"};
    if (key->path.empty()) {
      throw ParseError{number, "HKEY_LOCAL_MACHINE itself cannot be created or deleted"};
    }
    return ImportStep{remove ? ImportStep::kDeleteKey : ImportStep::kCreateKey, number, *key, {}};
  }

  // A quoted text with \\ and \" escapes at text[*pos]; *pos ends past the closing quote.
  std::string ParseQuoted(const std::string& text, size_t* pos, int number) {
    std::string result;
    size_t i = *pos + 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
          throw ParseError{number, "only \\\\ and \\\" may follow a backslash in a quoted text"};
        }
        ++i;
      }
      result += text[i];
    }
    if (i >= text.size()) throw ParseError{number, "a quoted text is not closed"};
    *pos = i + 1;
    return result;
  }

  ImportStep ParseValue(const std::string& line, int number) {
    ImportStep step{ImportStep::kSetValue, number, {}, {}};
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else {
      step.value.name = ParseQuoted(line, &pos, number);
      if (step.value.name.empty()) {
        throw ParseError{number, "an empty value name; the default value is written @"};
      }
    }
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos || line[pos] != '=') {
      throw ParseError{number, "= is missing after the value name"};
    }
    std::string data = TrimLeft(line.substr(pos + 1));

    if (data == "-") {
      step.kind = ImportStep::kDeleteValue;
    } else if (!data.empty() && data[0] == '"') {
      size_t end = 0;
      step.value.type = REG_SZ;
      step.value.data = ParseQuoted(data, &end, number) + '\0';
      if (end != data.size()) throw ParseError{number, "text follows the closing quote"};
    } else if (data.compare(0, 6, "dword:") == 0) {
      step.value.type = REG_DWORD;
      step.value.data = DwordBytes(ParseDword(data.substr(6), number));
    } else if (data.compare(0, 3, "hex") == 0) {
      ParseHexValue(data, number, &step.value);
    } else {
      throw ParseError{number, "the data is neither \"text\", dword:, hex: nor hex(n):"};
    }
    return step;
  }

  DWORD ParseDword(const std::string& digits, int number) {
    if (digits.empty() || digits.size() > 8) {
      throw ParseError{number, "dword: needs one to eight hex digits"};
    }
    DWORD value = 0;
    for (char c : digits) {
      int digit = HexDigitValue(c);
      if (digit < 0) throw ParseError{number, "dword: needs one to eight hex digits"};
      value = value * 16 + digit;
    }
    return value;
  }

  void ParseHexValue(std::string data, int number, Value* value) {
    size_t colon = data.find(':');
    if (colon == std::string::npos) throw ParseError{number, "hex data lacks its colon"};
    std::string kind = data.substr(0, colon);
    if (kind == "hex") {
      value->type = REG_BINARY;
    } else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
      value->type = ParseDword(kind.substr(4, kind.size() - 5), number);
    } else {
      throw ParseError{number, "hex data must begin hex: or hex(n):"};
    }
    std::string bytes = data.substr(colon + 1);
    // A line ending in a backslash continues on the next one.
    while (!bytes.empty() && bytes.back() == '\\') {
      bytes.pop_back();
      if (next_ >= lines_.size()) throw ParseError{number, "the hex data continues past the end"};
      bytes += TrimLeft(lines_[next_++]);
    }
    std::stringstream items(bytes);
    std::string item;
    bool any = false;
    while (std::getline(items, item, ',')) {
      std::string digits = TrimLeft(TrimRight(item));
      if (digits.empty() || digits.size() > 2 || HexDigitValue(digits[0]) < 0 ||
          (digits.size() == 2 && HexDigitValue(digits[1]) < 0)) {
        throw ParseError{number, "\"" + item + "\" is not a hex byte"};
      }
      value->data += static_cast<char>(std::stoi(digits, nullptr, 16));
      any = true;
    }
    if (any && TrimRight(bytes).back() == ',') {
      throw ParseError{number, "the hex data ends with a comma"};
    }
  }

  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// ---- Commands ----------------------------------------------------------------------------------

// The switches after a command's positional arguments.
class Switches {
 public:
  Switches(const std::vector<std::string>& args, size_t first) : args_(args), next_(first) {}

  // The next switch's letters without its / or -, or nullopt at the end.
  std::optional<std::string> Next() {
    if (next_ >= args_.size()) return std::nullopt;
    const std::string& arg = args_[next_++];
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) {
      throw UsageError{"unexpected argument \"" + arg + "\""};
    }
    std::string name = arg.substr(1);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
  }
  // Takes /v <name>, or /ve for the default value, into *valueName once; false otherwise.
  bool TakeValueName(const std::string& name, std::optional<std::string>* valueName) {
    if (valueName->has_value() || (name != "v" && name != "ve")) return false;
    *valueName = name == "v" ? Argument("v") : std::string();
    return true;
  }
  std::string Argument(const std::string& name) {
    if (next_ >= args_.size()) throw UsageError{"/" + name + " needs an argument"};
    return args_[next_++];
  }

 private:
  const std::vector<std::string>& args_;
  size_t next_;
};

KeyName KeyArgument(const std::vector<std::string>& args, size_t index) {
  if (index >= args.size()) throw UsageError{"the key is missing"};
  std::optional<KeyName> key = ParseKeyName(args[index]);
  if (!key) throw UsageError{"the key must begin with HKLM or HKEY_LOCAL_MACHINE"};
  return *key;
}

// Asks on the terminal; anything but yes (also the end of the input) is no.
bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cout << "\n";
    return false;
  }
  return EqualsNoCase(answer, "y") || EqualsNoCase(answer, "yes");
}

void Succeeded() { std::cout << "The operation completed successfully.\n"; }

std::string ValueLabel(const std::string& name) { return name.empty() ? "(Default)" : name; }

void PrintValue(const Value& value) {
  std::cout << "    " << ValueLabel(value.name) << "    " << TypeToName(value.type) << "    "
            << DisplayData(value) << "\n";
}

void QueryTree(const KeyName& key, bool recursive) {
  OpenKey opened = OpenOrFail(key, KEY_READ);
  std::cout << "\n" << key.Full() << "\n";
  for (const Value& value : Values(opened.get())) PrintValue(value);
  std::vector<std::string> children = SubkeyNames(opened.get());
  if (recursive) {
    for (const std::string& child : children) QueryTree(key.Child(child), true);
    return;
  }
  if (!children.empty()) std::cout << "\n";
  for (const std::string& child : children) std::cout << key.Child(child).Full() << "\n";
}

int Query(const std::vector<std::string>& args) {
  KeyName key = KeyArgument(args, 1);
  std::optional<std::string> valueName;
  bool recursive = false;
  Switches switches(args, 2);
  while (std::optional<std::string> name = switches.Next()) {
    if (switches.TakeValueName(*name, &valueName)) continue;
    if (*name == "s") {
      recursive = true;
    } else {
      throw UsageError{"query does not take /" + *name + " here"};
    }
  }
  if (!valueName) {
    QueryTree(key, recursive);
    return 0;
  }
  OpenKey opened = OpenOrFail(key, KEY_READ);
  std::optional<Value> value = QueryValue(opened.get(), *valueName);
  if (!value) throw CommandError{kNotFound};
  // Shown with the name's stored case.
  for (const Value& stored : Values(opened.get())) {
    if (EqualsNoCase(stored.name, valueName->c_str())) value->name = stored.name;
  }
  std::cout << "\n" << key.Full() << "\n";
  PrintValue(*value);
  std::cout << "\n";
  return 0;
}

int Add(const std::vector<std::string>& args) {
  KeyName key = KeyArgument(args, 1);
  if (key.path.empty()) throw UsageError{"values cannot be added to HKEY_LOCAL_MACHINE itself"};
  std::optional<std::string> valueName, typeName, data, separator;
  bool force = false;
  Switches switches(args, 2);
  while (std::optional<std::string> name = switches.Next()) {
    if (switches.TakeValueName(*name, &valueName)) continue;
    if (*name == "t" && !typeName) {
      typeName = switches.Argument("t");
    } else if (*name == "d" && !data) {
      data = switches.Argument("d");
    } else if (*name == "s" && !separator) {
      separator = switches.Argument("s");
      if (separator->size() != 1) throw UsageError{"/s takes one character"};
    } else if (*name == "f") {
      force = true;
    } else {
      throw UsageError{"add does not take /" + *name + " here"};
    }
  }
  if (!valueName && (typeName || data || separator)) {
    throw UsageError{"/t, /d and /s need /v or /ve"};
  }
  DWORD type = REG_SZ;
  if (typeName) {
    std::optional<DWORD> parsed = ParseTypeName(*typeName);
    if (!parsed) throw UsageError{"unknown type " + *typeName};
    type = *parsed;
  }
  if (separator && type != REG_MULTI_SZ) throw UsageError{"/s is for REG_MULTI_SZ data"};
  std::string bytes;
  if (valueName) bytes = DataFromText(type, data.value_or(""), separator.value_or("\\0"));

  HKEY created = nullptr;
  LONG error = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.path.c_str(), KEY_ALL_ACCESS, &created);
  if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
  OpenKey opened(created);
  if (valueName) {
    if (!force && QueryValue(opened.get(), *valueName) &&
        !Confirm("Value " + ValueLabel(*valueName) + " exists, overwrite")) {
      std::cout << "The operation was canceled by the user.\n";
      return 1;
    }
    error = RegSetValueEx(opened.get(), valueName->c_str(), type,
                          reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
    if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
  }
  Succeeded();
  return 0;
}

int Delete(const std::vector<std::string>& args) {
  KeyName key = KeyArgument(args, 1);
  std::optional<std::string> valueName;
  bool allValues = false;
  bool force = false;
  Switches switches(args, 2);
  while (std::optional<std::string> name = switches.Next()) {
    if (!allValues && switches.TakeValueName(*name, &valueName)) continue;
    if (*name == "va" && !valueName) {
      allValues = true;
    } else if (*name == "f") {
      force = true;
    } else {
      throw UsageError{"delete does not take /" + *name + " here"};
    }
  }
  OpenKey opened = OpenOrFail(key, KEY_ALL_ACCESS);
  std::string question;
  if (valueName) {
    if (!QueryValue(opened.get(), *valueName)) throw CommandError{kNotFound};
    question = "Delete the registry value " + ValueLabel(*valueName);
  } else if (allValues) {
    question = "Delete all values under the registry key " + key.Full();
  } else {
    if (key.path.empty()) throw CommandError{"HKEY_LOCAL_MACHINE itself cannot be deleted."};
    question = "Permanently delete the registry key " + key.Full();
  }
  if (!force && !Confirm(question)) {
    std::cout << "The operation was canceled by the user.\n";
    return 1;
  }

  LONG error = ERROR_SUCCESS;
  if (valueName) {
    error = RegDeleteValue(opened.get(), valueName->c_str());
  } else if (allValues) {
    for (const Value& value : Values(opened.get())) {
      error = RegDeleteValue(opened.get(), value.name.c_str());
      if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) break;
      error = ERROR_SUCCESS;
    }
  } else {
    opened = OpenKey();
    error = DeleteTree(key);
  }
  if (error != ERROR_SUCCESS) throw CommandError{Win32Message(error)};
  Succeeded();
  return 0;
}

// Writes the whole text to a new file of mode 0600 beside the target, then moves it into place.
void WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw CommandError{"Cannot create " + path + ": " + strerror(errno)};
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int saved = errno;
      close(fd);
      unlink(temporary.c_str());
      throw CommandError{"Cannot write " + path + ": " + strerror(saved)};
    }
    done += static_cast<size_t>(written);
  }
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    throw CommandError{"Cannot write " + path + ": " + strerror(saved)};
  }
}

int Export(const std::vector<std::string>& args) {
  KeyName key = KeyArgument(args, 1);
  if (args.size() < 3) throw UsageError{"export needs a file"};
  Switches switches(args, 3);
  while (std::optional<std::string> name = switches.Next()) {
    if (*name != "y") throw UsageError{"export does not take /" + *name};
  }
  std::ostringstream out;
  out << "REGEDIT4\n\n";
  ExportKey(key, out);
  WriteFileAtomically(args[2], out.str());
  Succeeded();
  return 0;
}

void Apply(const ImportStep& step, OpenKey* current) {
  LONG error = ERROR_SUCCESS;
  switch (step.kind) {
    case ImportStep::kCreateKey: {
      HKEY created = nullptr;
      error = RegCreateKeyEx(HKEY_LOCAL_MACHINE, step.key.path.c_str(), KEY_ALL_ACCESS, &created);
      *current = OpenKey(created);
      break;
    }
    case ImportStep::kDeleteKey:
      *current = OpenKey();
      error = DeleteTree(step.key);
      if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
      break;
    case ImportStep::kSetValue:
      error = RegSetValueEx(current->get(), step.value.name.c_str(), step.value.type,
                            reinterpret_cast<const BYTE*>(step.value.data.data()),
                            static_cast<DWORD>(step.value.data.size()));
      break;
    case ImportStep::kDeleteValue:
      error = RegDeleteValue(current->get(), step.value.name.c_str());
      if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
      break;
  }
  if (error != ERROR_SUCCESS) throw ParseError{step.line, Win32Message(error)};
}

int Import(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError{"import takes one file"};
  const std::string& file = args[1];
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CommandError{"Cannot open " + file + ": " + strerror(errno)};
  std::stringstream text;
  text << in.rdbuf();
  try {
    std::vector<ImportStep> steps = RegeditParser(text.str()).Parse();
    OpenKey current;
    for (const ImportStep& step : steps) Apply(step, &current);
  } catch (const ParseError& error) {
    throw CommandError{file + " line " + std::to_string(error.line) + ": " + error.message};
  }
  Succeeded();
  return 0;
}

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
};

const Command kCommands[] = {
    {"query", Query}, {"add", Add}, {"delete", Delete}, {"export", Export}, {"import", Import},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const Command* command = nullptr;
  if (!args.empty()) {
    for (const Command& candidate : kCommands) {
      if (EqualsNoCase(args[0], candidate.name)) command = &candidate;
    }
  }
  if (command == nullptr) {
    if (!args.empty()) std::cerr << "ERROR: unknown command \"" << args[0] << "\"\n";
    std::cerr << kUsage;
    return 1;
  }
  std::string store = GetHomeFolder() + "/registry.db";
  try {
    if (!RegistryOpenStore(store)) throw CommandError{"Cannot open the registry store " + store};
    int code = command->run(args);
    RegistryCloseStore();
    return code;
  } catch (const UsageError& error) {
    std::cerr << "ERROR: " << error.message << "\n" << kUsage;
  } catch (const CommandError& error) {
    std::cerr << "ERROR: " << error.message << "\n";
  }
  RegistryCloseStore();
  return 1;
}
