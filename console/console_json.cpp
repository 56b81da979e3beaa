#include "console/console_json.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/location_array.h"
#include "access/right.h"
#include "access/user.h"
#include "admin/console_frame.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "engine/consumer_adv_opt.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/service.h"
#include "platform/registry.h"
#include "proxies/cache/www_cache.h"

namespace {

using Json = nlohmann::ordered_json;

// The scratch store's keys below the product key: the object's tree as JSON changes it, the
// tree as the object first saved it (to put a refused change back), and the tree the object
// saves once it has loaded the change (to see that it took it).
constexpr char kObjectKey[] = "Object";
constexpr char kOriginalKey[] = "Original";
constexpr char kCheckKey[] = "Check";

// The longest value name the registry takes, with its NUL.
constexpr DWORD kNameBuffer = 16384;

// --- The classes and their own registry save and load ----------------------------------------

using RegistryStep = void (*)(CObject& object, const std::string& keyPath);

template <class T>
void SaveToRegistryOf(CObject& object, const std::string& keyPath) {
  static_cast<T&>(object).SaveToRegistry(keyPath);
}
template <class T>
void LoadFromRegistryOf(CObject& object, const std::string& keyPath) {
  static_cast<T&>(object).LoadFromRegistry(keyPath);
}
template <class T>
void SaveSettingsOf(CObject& object, const std::string& keyPath) {
  static_cast<T&>(object).SaveSettings(keyPath);
}
template <class T>
void LoadSettingsOf(CObject& object, const std::string& keyPath) {
  static_cast<T&>(object).LoadSettings(keyPath);
}

struct JsonFormRow {
  const CRuntimeClass* pClass;  // the class and every class derived from it
  RegistryStep save;
  RegistryStep load;
};

template <class T>
JsonFormRow RegistryForm() {
  return {T::ThisClass(), SaveToRegistryOf<T>, LoadFromRegistryOf<T>};
}
template <class T>
JsonFormRow SettingsForm() {
  return {T::ThisClass(), SaveSettingsOf<T>, LoadSettingsOf<T>};
}

const JsonFormRow* FindForm(const CObject& object) {
  static const JsonFormRow kForms[] = {
      RegistryForm<CUser>(),           RegistryForm<CGroup>(),
      RegistryForm<CRight>(),          RegistryForm<CLocationArray>(),
      RegistryForm<CGroupMemberDatabase>(), SettingsForm<CService>(),
      RegistryForm<CDialer>(),         RegistryForm<CWWWCache>(),
      RegistryForm<CScheduler>(),      SettingsForm<CHistoryDatabase>(),
      RegistryForm<CConsumerAdvOpt>(),
  };
  for (const JsonFormRow& row : kForms) {
    if (object.IsKindOf(row.pClass)) return &row;
  }
  return nullptr;
}

std::string NoForm(const CObject& object) {
  return FormatString("a %s has no readable form", object.GetRuntimeClass()->m_lpszClassName);
}

// --- Registry values as JSON -----------------------------------------------------------------

// A value as the registry holds it.
struct StoredValue {
  DWORD type = REG_NONE;
  std::string bytes;
};

// How a value reads in JSON, from its type and length.
enum class ValueKind { kNumber, kString, kList, kHex };

ValueKind KindOf(DWORD type, size_t size) {
  switch (type) {
    case REG_DWORD: return size == sizeof(DWORD) ? ValueKind::kNumber : ValueKind::kHex;
    case REG_SZ:
    case REG_EXPAND_SZ: return ValueKind::kString;
    case REG_MULTI_SZ: return ValueKind::kList;
    default: return ValueKind::kHex;
  }
}

const char* Expected(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNumber: return "a number 0 to 4294967295";
    case ValueKind::kString: return "a string without NUL characters";
    case ValueKind::kList: return "an array of non-empty strings without NUL characters";
    case ValueKind::kHex: return "a string of hexadecimal digit pairs";
  }
  return "";
}

Json ValueToJson(const StoredValue& value) {
  const std::string& bytes = value.bytes;
  switch (KindOf(value.type, bytes.size())) {
    case ValueKind::kNumber: {
      DWORD number = 0;
      memcpy(&number, bytes.data(), sizeof number);
      return number;
    }
    case ValueKind::kString: return bytes.substr(0, bytes.find('\0'));
    case ValueKind::kList: {
      Json list = Json::array();
      for (size_t at = 0; at < bytes.size();) {
        const size_t end = std::min(bytes.find('\0', at), bytes.size());
        if (end == at) break;
        list.push_back(bytes.substr(at, end - at));
        at = end + 1;
      }
      return list;
    }
    case ValueKind::kHex: break;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

bool IsText(const Json& json) {
  return json.is_string() && json.get_ref<const std::string&>().find('\0') == std::string::npos;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a value of that kind from JSON; FALSE when the JSON is not of the kind.
bool JsonToBytes(const Json& json, ValueKind kind, std::string& bytes) {
  bytes.clear();
  switch (kind) {
    case ValueKind::kNumber: {
      if (!json.is_number_integer() || json.is_boolean()) return false;
      if (json.is_number_unsigned() ? json.get<uint64_t>() > 0xFFFFFFFFull
                                    : json.get<int64_t>() < 0)
        return false;
      const DWORD number = static_cast<DWORD>(json.get<uint64_t>());
      bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
      return true;
    }
    case ValueKind::kString:
      if (!IsText(json)) return false;
      bytes = json.get<std::string>();
      bytes += '\0';
      return true;
    case ValueKind::kList:
      if (!json.is_array()) return false;
      for (const Json& item : json) {
        if (!IsText(item) || item.get_ref<const std::string&>().empty()) return false;
        bytes += item.get<std::string>();
        bytes += '\0';
      }
      bytes += '\0';
      return true;
    case ValueKind::kHex: {
      if (!json.is_string()) return false;
      const std::string& hex = json.get_ref<const std::string&>();
      if (hex.size() % 2 != 0) return false;
      for (size_t at = 0; at < hex.size(); at += 2) {
        const int high = HexDigit(hex[at]);
        const int low = HexDigit(hex[at + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
      }
      return true;
    }
  }
  return false;
}

// --- Walking a key of the scratch store ------------------------------------------------------

// An open key, closed at the end of its scope.
class Key {
 public:
  explicit Key(HKEY key = nullptr) : key_(key) {}
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_;
};

// The names of the key's subkeys, or of its values, in the registry's order.
std::vector<std::string> Names(HKEY key, bool subkeys) {
  std::vector<std::string> names;
  char name[kNameBuffer];
  for (DWORD index = 0;; ++index) {
    DWORD size = sizeof name;
    const LONG result = subkeys ? RegEnumKeyEx(key, index, name, &size)
                                : RegEnumValue(key, index, name, &size, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

std::vector<std::string> SubkeyNames(HKEY key) { return Names(key, true); }
std::vector<std::string> ValueNames(HKEY key) { return Names(key, false); }

bool QueryValue(HKEY key, const std::string& name, StoredValue& value) {
  DWORD size = 0;
  if (RegQueryValueEx(key, name.c_str(), &value.type, nullptr, &size) != ERROR_SUCCESS)
    return false;
  value.bytes.assign(size, '\0');
  return RegQueryValueEx(key, name.c_str(), &value.type, reinterpret_cast<BYTE*>(value.bytes.data()),
                         &size) == ERROR_SUCCESS;
}

Json TreeToJson(HKEY key) {
  Json json = Json::object();
  for (const std::string& name : ValueNames(key)) {
    StoredValue value;
    if (QueryValue(key, name, value)) json[name] = ValueToJson(value);
  }
  for (const std::string& name : SubkeyNames(key)) {
    Key child;
    if (RegOpenKeyEx(key, name.c_str(), KEY_READ, child.out()) == ERROR_SUCCESS)
      json[name] = TreeToJson(child.get());
  }
  return json;
}

std::string PathOf(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "\\" + name;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Writes the JSON into the key's tree: each JSON key must name a value or a subkey there and
// carry what its kind takes. `changed` gets the paths of the values it changed.
bool ApplyJson(HKEY key, const std::string& path, const Json& json,
               std::vector<std::string>& changed, std::string& why) {
  const std::vector<std::string> values = ValueNames(key);
  const std::vector<std::string> subkeys = SubkeyNames(key);
  for (const auto& [name, item] : json.items()) {
    const std::string full = PathOf(path, name);
    if (Contains(values, name)) {
      StoredValue value;
      std::string bytes;
      const bool read = QueryValue(key, name, value);
      const ValueKind kind = KindOf(value.type, value.bytes.size());
      if (!read || !JsonToBytes(item, kind, bytes)) {
        why = FormatString("bad value for \"%s\": %s", full.c_str(), Expected(kind));
        return false;
      }
      if (bytes == value.bytes) continue;
      if (RegSetValueEx(key, name.c_str(), value.type, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size())) != ERROR_SUCCESS) {
        why = FormatString("\"%s\" could not be set", full.c_str());
        return false;
      }
      changed.push_back(full);
      continue;
    }
    if (!Contains(subkeys, name)) {
      why = FormatString("unknown key \"%s\"", full.c_str());
      return false;
    }
    if (!item.is_object()) {
      why = FormatString("bad value for \"%s\": an object of its keys", full.c_str());
      return false;
    }
    Key child;
    if (RegOpenKeyEx(key, name.c_str(), KEY_ALL_ACCESS, child.out()) != ERROR_SUCCESS ||
        !ApplyJson(child.get(), full, item, changed, why))
      return false;
  }
  return true;
}

// The first value of `wanted`'s tree that `got`'s tree does not hold alike ("" when none).
std::string FirstDifference(HKEY wanted, HKEY got, const std::string& path) {
  for (const std::string& name : ValueNames(wanted)) {
    StoredValue want, have;
    if (QueryValue(wanted, name, want) &&
        (!QueryValue(got, name, have) || have.type != want.type || have.bytes != want.bytes))
      return PathOf(path, name);
  }
  for (const std::string& name : SubkeyNames(wanted)) {
    Key wantedChild, gotChild;
    if (RegOpenKeyEx(wanted, name.c_str(), KEY_READ, wantedChild.out()) != ERROR_SUCCESS)
      continue;
    if (RegOpenKeyEx(got, name.c_str(), KEY_READ, gotChild.out()) != ERROR_SUCCESS)
      return PathOf(path, name);
    const std::string difference = FirstDifference(wantedChild.get(), gotChild.get(),
                                                   PathOf(path, name));
    if (!difference.empty()) return difference;
  }
  return "";
}

// The scratch key's handle (created with full access when missing).
HKEY OpenScratchKey(const char* name) { return RegOpenSubKey(name); }

// Runs one of the object's own steps; FALSE (with why) when it threw.
bool RunStep(RegistryStep step, CObject& object, const char* keyPath, std::string& why) {
  try {
    step(object, keyPath);
    return true;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "the object's registry form failed";
  }
  return false;
}

}  // namespace

bool HasConsoleJsonForm(const CObject& object) { return FindForm(object) != nullptr; }

bool ConsoleObjectToJson(CObject& object, nlohmann::ordered_json& json, std::string& why) {
  const JsonFormRow* pForm = FindForm(object);
  if (pForm == nullptr) {
    why = NoForm(object);
    return false;
  }
  CRegistryScratch scratch;
  if (!RunStep(pForm->save, object, kObjectKey, why)) return false;
  Key key(OpenScratchKey(kObjectKey));
  if (key.get() == nullptr) {
    why = "the scratch registry could not be opened";
    return false;
  }
  json = TreeToJson(key.get());
  return true;
}

bool ConsoleObjectFromJson(const nlohmann::ordered_json& json, CObject& object, std::string& why) {
  const JsonFormRow* pForm = FindForm(object);
  if (pForm == nullptr) {
    why = NoForm(object);
    return false;
  }
  if (!json.is_object()) {
    why = "the readable form is a JSON object of the object's keys";
    return false;
  }
  CRegistryScratch scratch;
  if (!RunStep(pForm->save, object, kOriginalKey, why) ||
      !RunStep(pForm->save, object, kObjectKey, why))
    return false;
  Key tree(OpenScratchKey(kObjectKey));
  if (tree.get() == nullptr) {
    why = "the scratch registry could not be opened";
    return false;
  }
  std::vector<std::string> changed;
  if (!ApplyJson(tree.get(), "", json, changed, why)) return false;
  if (changed.empty()) return true;

  // The object loads the changed tree; what it saves then must be that tree, or it did not take
  // the change. Then the tree it first saved and its own serialized form (for what its registry
  // load would not give back) put it back as it was.
  const std::vector<BYTE> serialized = StorePlainPayload(object);
  std::string failure;
  std::string difference;
  if (RunStep(pForm->load, object, kObjectKey, failure) &&
      RunStep(pForm->save, object, kCheckKey, failure)) {
    Key check(OpenScratchKey(kCheckKey));
    difference = check.get() == nullptr ? std::string(kCheckKey)
                                        : FirstDifference(tree.get(), check.get(), "");
    if (difference.empty()) return true;
  }
  std::string restoring;
  RunStep(pForm->load, object, kOriginalKey, restoring);
  try {
    LoadPlainPayload(serialized, object);
  } catch (const std::exception&) {
  }
  if (!failure.empty()) {
    why = "the object did not load the change: " + failure;
  } else if (Contains(changed, difference)) {
    why = FormatString("bad value for \"%s\": the object does not take it", difference.c_str());
  } else {
    why = FormatString("the change is refused: \"%s\" does not read back as it was saved",
                       difference.c_str());
  }
  return false;
}
