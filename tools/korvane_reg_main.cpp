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
// Export and import use the REGEDIT4 text format (platform/regedit_text.h), the data texts of
// add and query are those of platform/reg_command_text.h; this file reads the command line and
// makes the registry calls. A command line is read whole before the store is opened, so one that
// is rejected touches nothing. Only add and import create a missing store; query, export and
// delete report that it is missing. An import is read whole before anything is written and is
// written in one transaction, so a file with a mistake, or one that fails halfway, changes
// nothing.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/file_system.h"
#include "platform/home.h"
#include "platform/reg_command_text.h"
#include "platform/regedit_text.h"
#include "platform/registry.h"

namespace {

// Printed after every usage error, and when the command is missing or unknown.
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

// Used both for ERROR_FILE_NOT_FOUND and for a named value that QueryValue does not find, so the
// two read alike.
const char kNotFound[] = "The system was unable to find the specified registry key or value.";

// A failure that ends the command: its message goes to stderr and the exit code is 1. A key or
// value that is missing also names the store that was looked in.
struct CommandError {
  std::string message;
  // Set for a missing key or value; main then adds the store's path after the message.
  bool missing = false;
};

// Thrown for arguments that make no command: the usage text is shown.
struct UsageError {
  std::string message;
};

// Maps registry error codes to the texts shown; a code without a case of its own is shown by its
// number.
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

// Only ERROR_FILE_NOT_FOUND counts as missing, so only then does main name the store.
CommandError Win32Failure(LONG error) {
  return CommandError{Win32Message(error), error == ERROR_FILE_NOT_FOUND};
}

// ---- The store ---------------------------------------------------------------------------------

const std::string& StorePath() {
  // Computed once, on first use; main calls it again when it reports a missing key, and gets the
  // same path.
  static const std::string path = GetHomeFolder() + "/registry.db";
  return path;
}

// Whether a command may create the store when it is missing.
enum class StoreUse { kExisting, kCreateMissing };

// kCreateMissing opens or creates the store; kExisting opens only one that is there. A failure
// tells a missing file apart from a store that exists but cannot be opened.
void OpenStore(StoreUse use) {
  const std::string& store = StorePath();
  if (use == StoreUse::kCreateMissing ? RegistryOpenStore(store)
                                      : RegistryOpenExistingStore(store)) {
    return;
  }
  if (use == StoreUse::kExisting && !FileExists(store)) {
    std::string message = "The registry store " + store + " does not exist.";
    const char* home = getenv("KORVANE_HOME");
    // The hint is added for an empty KORVANE_HOME as well as for an unset one.
    if (home == nullptr || *home == '\0') {
      message += "\nKORVANE_HOME is not set, so the store is looked for in this program's folder.";
    }
    throw CommandError{message};
  }
  throw CommandError{"Cannot open the registry store " + store};
}

// ---- Keys and values ---------------------------------------------------------------------------

// An open key, closed at the end of its scope.
class OpenKey {
 public:
  OpenKey() = default;
  explicit OpenKey(HKEY key) : key_(key) {}
  // Moving leaves the source null, so the handle is closed by one object only.
  OpenKey(OpenKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  // Swaps rather than closing first: the old handle moves into the source and is closed when that
  // is destroyed. Assigning OpenKey() is therefore how the code closes a key early.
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

// Returns the registry error and leaves *result as it was unless the open succeeded.
LONG Open(const RegKeyName& key, REGSAM access, OpenKey* result) {
  HKEY handle = nullptr;
  LONG error = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.path.c_str(), access, &handle);
  if (error == ERROR_SUCCESS) *result = OpenKey(handle);
  return error;
}

// Throws the error as a CommandError, marked missing for ERROR_FILE_NOT_FOUND.
OpenKey OpenOrFail(const RegKeyName& key, REGSAM access) {
  OpenKey result;
  LONG error = Open(key, access, &result);
  if (error != ERROR_SUCCESS) throw Win32Failure(error);
  return result;
}

// Enumerates by index until ERROR_NO_MORE_ITEMS; size comes back as the name's length, which is
// what emplace_back copies.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD size = sizeof name;
    LONG error = RegEnumKeyEx(key, index, name, &size);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) throw Win32Failure(error);
    names.emplace_back(name, size);
  }
  return names;
}

// Reads each value in two calls: the first, with no data buffer, gets the name, type and data
// size; the second fills the data resized to that size.
std::vector<RegValue> Values(HKEY key) {
  std::vector<RegValue> values;
  for (DWORD index = 0;;) {
    std::vector<char> name(16384);
    DWORD nameSize = static_cast<DWORD>(name.size());
    RegValue value;
    DWORD dataSize = 0;
    LONG error = RegEnumValue(key, index, name.data(), &nameSize, &value.type, nullptr, &dataSize);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) throw Win32Failure(error);
    value.name.assign(name.data(), nameSize);
    value.data.resize(dataSize);
    // The first call left nameSize at the name's length; without this reset the second call would
    // see a buffer too small for the name.
    nameSize = static_cast<DWORD>(name.size());
    error = RegEnumValue(key, index, name.data(), &nameSize, &value.type,
                         reinterpret_cast<BYTE*>(value.data.data()), &dataSize);
    if (error == ERROR_MORE_DATA) continue;  // changed meanwhile: read this index again
    if (error != ERROR_SUCCESS) throw Win32Failure(error);
    // Shrinks the data to the size actually written, which can be less than the first call
    // reported.
    value.data.resize(dataSize);
    values.push_back(std::move(value));
    ++index;
  }
  return values;
}

// The same two-call read for one value. nullopt when the value does not exist, even if it vanishes
// between the calls; ERROR_MORE_DATA means it grew meanwhile, so the loop asks for the size again.
std::optional<RegValue> QueryValue(HKEY key, const std::string& name) {
  RegValue value;
  value.name = name;
  for (;;) {
    DWORD size = 0;
    LONG error = RegQueryValueEx(key, name.c_str(), &value.type, nullptr, &size);
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (error != ERROR_SUCCESS) throw Win32Failure(error);
    value.data.resize(size);
    error = RegQueryValueEx(key, name.c_str(), &value.type,
                            reinterpret_cast<BYTE*>(value.data.data()), &size);
    if (error == ERROR_MORE_DATA) continue;
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (error != ERROR_SUCCESS) throw Win32Failure(error);
    value.data.resize(size);
    return value;
  }
}

// Writes value.data's bytes as they are and returns the registry error instead of throwing, so
// import can report it with its line.
LONG SetValue(HKEY key, const RegValue& value) {
  return RegSetValueEx(key, value.name.c_str(), value.type,
                       reinterpret_cast<const BYTE*>(value.data.data()),
                       static_cast<DWORD>(value.data.size()));
}

// Deletes a key with everything below it. A child that cannot be deleted is passed over, so the
// walk ends; the key itself then stays too and the error is returned.
LONG DeleteTree(const RegKeyName& key) {
  OpenKey opened;
  LONG error = Open(key, KEY_READ, &opened);
  if (error != ERROR_SUCCESS) return error;
  // index only moves past a child that failed to delete, because deleting a child moves the next
  // one down to the same index. For children a, b and c, all deleted, every call uses index 0 and
  // the loop ends when enumeration at 0 fails.
  for (DWORD index = 0;;) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyEx(opened.get(), index, name, &size) != ERROR_SUCCESS) break;
    if (DeleteTree(key.Child(std::string(name, size))) != ERROR_SUCCESS) ++index;
  }
  // Closes this walk's handle on the key before the key itself is deleted.
  opened = OpenKey();
  return RegDeleteKey(HKEY_LOCAL_MACHINE, key.path.c_str());
}

// ---- The command line --------------------------------------------------------------------------

// The switches after a command's positional arguments.
class Switches {
 public:
  // args_ refers to the caller's vector, which must outlive this object. Next and Argument share
  // next_, so a switch's argument is the word right after it.
  Switches(const std::vector<std::string>& args, size_t first) : args_(args), next_(first) {}

  // The next switch's letters (in lower case) without its / or -, or nullopt at the end.
  std::optional<std::string> Next() {
    if (next_ >= args_.size()) return std::nullopt;
    const std::string& arg = args_[next_++];
    // A lone / or -, and any word without a leading / or -, such as a second key, are rejected.
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) {
      throw UsageError{"unexpected argument \"" + arg + "\""};
    }
    std::string name = arg.substr(1);
    for (char& c : name) c = AsciiToLower(c);
    return name;
  }
  // Takes /v <name>, or /ve for the default value, into *valueName once; false otherwise.
  bool TakeValueName(const std::string& name, std::optional<std::string>* valueName) {
    // A second /v or /ve returns false, so the caller's own checks reject it as a switch it does
    // not take.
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

// An empty key.path stands for the root itself; add and delete reject that where it makes no
// sense.
RegKeyName KeyArgument(const std::vector<std::string>& args, size_t index) {
  if (index >= args.size()) throw UsageError{"the key is missing"};
  std::optional<RegKeyName> key = RegKeyName::Parse(args[index]);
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
  // Only y or yes, in any case, confirm: Y confirms, yep does not.
  return AsciiEqualsNoCase(answer, "y") || AsciiEqualsNoCase(answer, "yes");
}

// Returns 1, so a declined question ends the program as a failure.
int Canceled() {
  std::cout << "The operation was canceled by the user.\n";
  return 1;
}

int Succeeded() {
  std::cout << "The operation completed successfully.\n";
  return 0;
}

std::string ValueLabel(const std::string& name) { return name.empty() ? "(Default)" : name; }

// ---- Commands ----------------------------------------------------------------------------------

void PrintValue(const RegValue& value) {
  std::cout << "    " << ValueLabel(value.name) << "    " << RegCommandText::TypeName(value.type)
            << "    " << RegCommandText::Display(value) << "\n";
}

// Prints the key and its values. With recursive set, each subkey is then printed the same way,
// depth first; otherwise only the subkeys' full names follow, after a blank line.
void QueryTree(const RegKeyName& key, bool recursive) {
  OpenKey opened = OpenOrFail(key, KEY_READ);
  std::cout << "\n" << key.Full() << "\n";
  for (const RegValue& value : Values(opened.get())) PrintValue(value);
  std::vector<std::string> children = SubkeyNames(opened.get());
  if (recursive) {
    for (const std::string& child : children) QueryTree(key.Child(child), true);
    return;
  }
  if (!children.empty()) std::cout << "\n";
  for (const std::string& child : children) std::cout << key.Child(child).Full() << "\n";
}

// All switches are checked before OpenStore, so a command line that is rejected never opens the
// store.
int Query(const std::vector<std::string>& args) {
  RegKeyName key = KeyArgument(args, 1);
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
  OpenStore(StoreUse::kExisting);
  if (!valueName) {
    QueryTree(key, recursive);
    return 0;
  }
  OpenKey opened = OpenOrFail(key, KEY_READ);
  std::optional<RegValue> value = QueryValue(opened.get(), *valueName);
  // A missing value is reported like a missing key, so main also names the store.
  if (!value) throw CommandError{kNotFound, true};
  // Shown with the name's stored case.
  for (const RegValue& stored : Values(opened.get())) {
    // The lookup may have matched a name in another case; the enumerated name replaces the typed
    // one, so /v path shows Path.
    if (AsciiEqualsNoCase(stored.name, *valueName)) value->name = stored.name;
  }
  std::cout << "\n" << key.Full() << "\n";
  PrintValue(*value);
  std::cout << "\n";
  return 0;
}

// Everything is parsed and the data converted before the store is opened, so a bad type or data
// text changes nothing. Without /v or /ve only the key is created.
int Add(const std::vector<std::string>& args) {
  RegKeyName key = KeyArgument(args, 1);
  if (key.path.empty()) throw UsageError{"values cannot be added to HKEY_LOCAL_MACHINE itself"};
  std::optional<std::string> valueName, typeName, data, separator;
  bool force = false;
  Switches switches(args, 2);
  while (std::optional<std::string> name = switches.Next()) {
    if (switches.TakeValueName(*name, &valueName)) continue;
    // /t, /d and /s may each appear once; a repeat falls to the last else and is rejected.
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
  RegValue value;
  // REG_SZ unless /t names another type.
  value.type = REG_SZ;
  if (typeName) {
    std::optional<DWORD> parsed = RegCommandText::ParseTypeName(*typeName);
    if (!parsed) throw UsageError{"unknown type " + *typeName};
    value.type = *parsed;
  }
  if (separator && value.type != REG_MULTI_SZ) throw UsageError{"/s is for REG_MULTI_SZ data"};
  if (valueName) {
    value.name = *valueName;
    std::string error;
    std::optional<std::string> bytes = RegCommandText::ParseData(
        value.type, data.value_or(""), separator.value_or("\\0"), &error);
    // Data that does not convert is a CommandError, so no usage text follows its message.
    if (!bytes) throw CommandError{error};
    value.data = *bytes;
  }

  OpenStore(StoreUse::kCreateMissing);
  HKEY created = nullptr;
  // RegCreateKeyEx also opens a key that exists, so adding to an existing key keeps its other
  // values.
  LONG error = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.path.c_str(), KEY_ALL_ACCESS, &created);
  if (error != ERROR_SUCCESS) throw Win32Failure(error);
  OpenKey opened(created);
  if (valueName) {
    // The existing value is looked up only without /f; a declined question returns 1 before the
    // value is written.
    if (!force && QueryValue(opened.get(), value.name) &&
        !Confirm("Value " + ValueLabel(value.name) + " exists, overwrite")) {
      return Canceled();
    }
    error = SetValue(opened.get(), value);
    if (error != ERROR_SUCCESS) throw Win32Failure(error);
  }
  return Succeeded();
}

// /va excludes /v and /ve: once /va is seen TakeValueName is skipped, and /va after a value name
// is rejected.
int Delete(const std::vector<std::string>& args) {
  RegKeyName key = KeyArgument(args, 1);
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
  OpenStore(StoreUse::kExisting);
  // Opened before any question is asked, so a missing key fails before the user is asked anything.
  OpenKey opened = OpenOrFail(key, KEY_ALL_ACCESS);
  std::string question;
  if (valueName) {
    if (!QueryValue(opened.get(), *valueName)) throw CommandError{kNotFound, true};
    question = "Delete the registry value " + ValueLabel(*valueName);
  } else if (allValues) {
    question = "Delete all values under the registry key " + key.Full();
  } else {
    // Checked here rather than while parsing, so /va may still be used on the root.
    if (key.path.empty()) throw CommandError{"HKEY_LOCAL_MACHINE itself cannot be deleted."};
    question = "Permanently delete the registry key " + key.Full();
  }
  if (!force && !Confirm(question)) return Canceled();

  LONG error = ERROR_SUCCESS;
  if (valueName) {
    error = RegDeleteValue(opened.get(), valueName->c_str());
  } else if (allValues) {
    // The values are listed first and deleted from that list; a value already gone is passed over,
    // and any other error ends the loop and is reported.
    for (const RegValue& value : Values(opened.get())) {
      error = RegDeleteValue(opened.get(), value.name.c_str());
      if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) break;
      error = ERROR_SUCCESS;
    }
  } else {
    // Closes this handle before the tree walk opens and deletes the key itself.
    opened = OpenKey();
    error = DeleteTree(key);
  }
  if (error != ERROR_SUCCESS) throw Win32Failure(error);
  return Succeeded();
}

// Appends the key's section, then each subkey's, depth first, so a parent always comes before its
// children in the text.
void ExportKey(const RegKeyName& key, std::string* text) {
  OpenKey opened = OpenOrFail(key, KEY_READ);
  *text += RegeditText::FormatKey(key, Values(opened.get()));
  for (const std::string& child : SubkeyNames(opened.get())) ExportKey(key.Child(child), text);
}

int Export(const std::vector<std::string>& args) {
  RegKeyName key = KeyArgument(args, 1);
  // The file is the positional argument at index 2, so switches start at 3; /y is accepted and has
  // no effect.
  if (args.size() < 3) throw UsageError{"export needs a file"};
  Switches switches(args, 3);
  while (std::optional<std::string> name = switches.Next()) {
    if (*name != "y") throw UsageError{"export does not take /" + *name};
  }
  OpenStore(StoreUse::kExisting);
  // The whole text is built in memory after every key has been read, then written by
  // ReplaceFileContents in one call.
  std::string text(RegeditText::kHeader);
  ExportKey(key, &text);
  std::string failure;
  if (!ReplaceFileContents(args[2], text, &failure)) throw CommandError{failure};
  return Succeeded();
}

// Makes one change of an import; `current` is the key that the last section opened.
LONG Apply(const RegImportStep& step, OpenKey* current) {
  LONG error = ERROR_SUCCESS;
  switch (step.kind) {
    case RegImportStep::Kind::kCreateKey: {
      HKEY created = nullptr;
      // The created key becomes current; the kSetValue and kDeleteValue steps that follow act on
      // it until the next section.
      error = RegCreateKeyEx(HKEY_LOCAL_MACHINE, step.key.path.c_str(), KEY_ALL_ACCESS, &created);
      *current = OpenKey(created);
      break;
    }
    case RegImportStep::Kind::kDeleteKey:
      *current = OpenKey();
      error = DeleteTree(step.key);
      if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
      break;
    case RegImportStep::Kind::kSetValue:
      error = SetValue(current->get(), step.value);
      break;
    case RegImportStep::Kind::kDeleteValue:
      error = RegDeleteValue(current->get(), step.value.name.c_str());
      // Deleting an absent value succeeds, like deleting an absent key.
      if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
      break;
  }
  return error;
}

// The file is read and fully parsed before the store is opened; a parse mistake is reported with
// its line in the file.
int Import(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError{"import takes one file"};
  const std::string& file = args[1];
  std::string text;
  if (!ReadFileContents(file, text))
    throw CommandError{"Cannot open " + file + ": " + strerror(errno)};
  std::vector<RegImportStep> steps;
  RegeditError mistake;
  if (!RegeditText::Parse(text, &steps, &mistake)) {
    throw CommandError{file + " line " + std::to_string(mistake.line) + ": " + mistake.message};
  }

  OpenStore(StoreUse::kCreateMissing);
  // Every change below is made in this transaction; a thrown CommandError leaves Commit uncalled.
  RegTransaction transaction;
  const std::string cannotWrite = "Cannot write the registry store " + StorePath();
  if (!transaction.IsOpen()) throw CommandError{cannotWrite};
  OpenKey current;
  for (const RegImportStep& step : steps) {
    LONG error = Apply(step, &current);
    if (error != ERROR_SUCCESS) {
      throw CommandError{file + " line " + std::to_string(step.line) + ": " +
                         Win32Message(error) + " Nothing was imported."};
    }
  }
  // Closes the key of the last section before Commit.
  current = OpenKey();
  if (!transaction.Commit()) {
    throw CommandError{cannotWrite + "; nothing was imported."};
  }
  return Succeeded();
}

// run gets the whole argument list, with the command's own name at index 0.
struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
};

const Command kCommands[] = {
    {"query", Query}, {"add", Add}, {"delete", Delete}, {"export", Export}, {"import", Import},
};

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program's name, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  const Command* command = nullptr;
  if (!args.empty()) {
    for (const Command& candidate : kCommands) {
      // Command names match in any case, so QUERY runs query.
      if (AsciiEqualsNoCase(args[0], candidate.name)) command = &candidate;
    }
  }
  if (command == nullptr) {
    if (!args.empty()) std::cerr << "ERROR: unknown command \"" << args[0] << "\"\n";
    std::cerr << kUsage;
    return 1;
  }
  // Stays 1 when run throws, so every reported error exits with 1.
  int code = 1;
  try {
    code = command->run(args);
  } catch (const UsageError& error) {
    std::cerr << "ERROR: " << error.message << "\n" << kUsage;
  } catch (const CommandError& error) {
    std::cerr << "ERROR: " << error.message << "\n";
    if (error.missing) std::cerr << "The key or value was looked for in " << StorePath() << ".\n";
  }
  // Called whether the command succeeded or threw, and whether or not it opened the store.
  RegistryCloseStore();
  return code;
}
