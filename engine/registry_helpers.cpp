/*
 * Stores and reads the engine's settings as registry values, either below the product key built by
 * SetRegistryRoot or below a key the caller holds. Each product-key function opens that key
 * through RootKey for one call and hands it to the matching RegKey function. The RegKey functions
 * open the named subkey through SubKey, for reading without creating it or for writing with
 * creation, and close only what they opened. Integers and doubles pass through fixed-size
 * little-endian byte blocks, so a stored number is accepted only at its exact length. The product
 * path is the only state shared between calls, and it is read and written under g_rootLock.
 */
#include "engine/registry_helpers.h"

#include <cstring>
#include <mutex>

namespace {

// Guards g_productPath so that a path being replaced by SetRegistryRoot is never read
// half-written.
std::mutex g_rootLock;
// "SOFTWARE\<company>\<product>" below HKEY_LOCAL_MACHINE.
std::string g_productPath = "SOFTWARE";

// Returns a copy rather than a reference, so the caller keeps a stable string after the lock is
// released.
std::string ProductPath() {
  std::lock_guard<std::mutex> lock(g_rootLock);
  return g_productPath;
}

// Enumerated child names are read into a buffer of this many bytes.
constexpr DWORD kChildNameBuffer = 512;

// A subkey handle for the length of one call; the caller's own handle is never closed.
class SubKey {
 public:
  // Opens an existing subkey for reading (the key itself for NULL); get() is NULL when missing.
  static SubKey ForReading(HKEY parent, const char* subkey) {
    // For a NULL subkey the parent itself comes back with parent_ equal to key_, so Close leaves
    // the caller's handle open.
    if (subkey == nullptr) return SubKey(parent, parent);
    HKEY key = nullptr;
    // A failed open resets key to NULL so get() reports a missing subkey, and a NULL parent is
    // never passed to the open.
    if (parent == nullptr || RegOpenKeyEx(parent, subkey, KEY_READ, &key) != ERROR_SUCCESS) {
      key = nullptr;
    }
    return SubKey(parent, key);
  }
  // Creates or opens the subkey with full access.
  static SubKey ForWriting(HKEY parent, const char* subkey) {
    // RegKeyOpenSubKey returns the parent for a NULL subkey, which Close likewise recognises and
    // leaves open.
    return SubKey(parent, RegKeyOpenSubKey(parent, subkey));
  }

  // The moved-from object is left holding NULL, so its destructor closes nothing and the handle is
  // closed exactly once.
  SubKey(SubKey&& other) noexcept : parent_(other.parent_), key_(other.key_) {
    other.key_ = nullptr;
  }
  SubKey(const SubKey&) = delete;
  SubKey& operator=(const SubKey&) = delete;
  ~SubKey() { Close(); }

  HKEY get() const { return key_; }
  void Close() {
    // Resetting to NULL makes a second Close, or the destructor after Close, do nothing.
    if (key_ != nullptr && key_ != parent_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  SubKey(HKEY parent, HKEY key) : parent_(parent), key_(key) {}
  HKEY parent_;
  HKEY key_;
};

// The product key for one call of the product-key family.
class RootKey {
 public:
  // key_ is NULL when the product key cannot be opened; the wrappers still pass it on, and the
  // RegKey functions treat it as a key that cannot be opened.
  RootKey() : key_(RegOpenRootKey()) {}
  ~RootKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RootKey(const RootKey&) = delete;
  RootKey& operator=(const RootKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// The whole value; false when it cannot be read.
bool QueryBytes(HKEY key, const char* name, std::string* bytes) {
  DWORD size = 0;
  // The first query passes no buffer and only learns the value's size; the second query reads into
  // a string of that size.
  if (RegQueryValueEx(key, name, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  bytes->assign(size, '\0');
  if (RegQueryValueEx(key, name, nullptr, reinterpret_cast<BYTE*>(bytes->data()), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The string is trimmed to the size the second query reports.
  bytes->resize(size);
  return true;
}

// A value of exactly `size` bytes; false for any other length or when it cannot be read.
bool QueryExact(HKEY parent, const char* subkey, const char* name, BYTE* out, DWORD size) {
  SubKey key = SubKey::ForReading(parent, subkey);
  if (key.get() == nullptr) return false;
  // stored starts at the buffer's size so the query writes at most size bytes; any other reported
  // length is rejected, e.g. a 2-byte value read as an int gives 2 != 4.
  DWORD stored = size;
  return RegQueryValueEx(key.get(), name, nullptr, out, &stored) == ERROR_SUCCESS &&
         stored == size;
}

BOOL SetValue(HKEY parent, const char* subkey, const char* name, DWORD type, const void* data,
              DWORD size) {
  SubKey key = SubKey::ForWriting(parent, subkey);
  if (key.get() == nullptr) return FALSE;
  return RegSetValueEx(key.get(), name, type, static_cast<const BYTE*>(data), size) ==
         ERROR_SUCCESS;
}

// Writes the low count bytes, lowest first: 0x12345678 with count 4 gives 78 56 34 12.
void PutLittleEndian(uint64_t value, BYTE* bytes, int count) {
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

// Reads the bytes back in the same order, so 78 56 34 12 gives 0x12345678 whatever the machine's
// own byte order.
uint64_t GetLittleEndian(const BYTE* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// Deletes the product key's subkey (the product key for NULL) with everything below it;
// returns whether the subkey itself was deleted.
bool DeleteTree(const char* subkey) {
  // A missing subkey is opened, never created: there is nothing to delete then.
  HKEY key = nullptr;
  // For NULL the product key is opened (and created if missing) directly; otherwise the subkey is
  // opened below a RootKey that closes at the end of the else branch, leaving key open.
  if (subkey == nullptr) {
    key = RegOpenRootKey();
  } else {
    RootKey root;
    if (root.get() == nullptr ||
        RegOpenKeyEx(root.get(), subkey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      key = nullptr;
    }
  }
  if (key == nullptr) return false;
  // index advances only past children that stay; a deleted child moves the next one down to the
  // same index.
  DWORD index = 0;
  for (;;) {
    char name[kChildNameBuffer];
    DWORD size = sizeof name;
    if (RegEnumKeyEx(key, index, name, &size) != ERROR_SUCCESS) break;
    // Children are named by their full path below the product key, because each DeleteTree call
    // resolves its path from there: subkey "A" with child "B" recurses on "A\B".
    std::string child = subkey == nullptr ? std::string(name) : std::string(subkey) + "\\" + name;
    // A child that stays would come back at this index for ever: look past it.
    if (!DeleteTree(child.c_str())) ++index;
  }
  // This handle is closed first, because the delete below goes through a fresh RootKey and the
  // path.
  RegCloseKey(key);
  RootKey root;
  // The answer tells the caller one level up whether to step its index past this child.
  return root.get() != nullptr && RegDeleteKey(root.get(), subkey) == ERROR_SUCCESS;
}

}  // namespace

void SetRegistryRoot(const std::string& company, const std::string& product) {
  std::lock_guard<std::mutex> lock(g_rootLock);
  // Only calls that open the product key afterwards see the new path; handles already open stay on
  // the key they were opened on.
  g_productPath = "SOFTWARE\\" + company + "\\" + product;
}

HKEY RegOpenRootKey() {
  HKEY key = nullptr;
  // The key is created, not only opened, so the first call after SetRegistryRoot makes the product
  // key; the lock is released before this call runs.
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, ProductPath().c_str(), KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

HKEY RegOpenSubKey(const char* subkey) {
  HKEY root = RegOpenRootKey();
  // For a NULL subkey the product key itself is returned, and the caller then owns it.
  if (root == nullptr || subkey == nullptr) return root;
  HKEY key = RegKeyOpenSubKey(root, subkey);
  RegCloseKey(root);
  return key;
}

DWORD RegGetInt(const char* subkey, const char* name, DWORD defaultValue) {
  // Each wrapper below opens the product key for this one call, and root closes it when the
  // function returns.
  RootKey root;
  return RegKeyGetInt(root.get(), subkey, name, defaultValue);
}

std::string RegGetString(const char* subkey, const char* name, const char* defaultValue) {
  RootKey root;
  std::string text;
  RegKeyGetString(text, root.get(), subkey, name, defaultValue);
  return text;
}

double RegGetDouble(const char* subkey, const char* name, double defaultValue) {
  RootKey root;
  return RegKeyGetDouble(root.get(), subkey, name, defaultValue);
}

void RegGetBinary(const char* subkey, const char* name, void* buffer, DWORD size) {
  RootKey root;
  RegKeyGetBinary(root.get(), subkey, name, buffer, size);
}

BOOL RegSetInt(const char* subkey, const char* name, DWORD value) {
  RootKey root;
  return RegKeySetInt(root.get(), subkey, name, value);
}

BOOL RegSetString(const char* subkey, const char* name, const char* text) {
  RootKey root;
  return RegKeySetString(root.get(), subkey, name, text);
}

BOOL RegSetDouble(const char* subkey, const char* name, double value) {
  RootKey root;
  return RegKeySetDouble(root.get(), subkey, name, value);
}

BOOL RegSetBinary(const char* subkey, const char* name, const void* data, DWORD size) {
  RootKey root;
  return RegKeySetBinary(root.get(), subkey, name, data, size);
}

BOOL RegValueExists(const char* subkey, const char* name) {
  RootKey root;
  return RegKeyValueExists(root.get(), subkey, name);
}

BOOL RegRemoveValue(const char* subkey, const char* name) {
  RootKey root;
  return RegKeyRemoveValue(root.get(), subkey, name);
}

void RegDeleteTree(const char* subkey) { DeleteTree(subkey); }

HKEY RegKeyOpenSubKey(HKEY key, const char* subkey) {
  // The same handle comes back for NULL, so callers compare before closing, as SubKey::Close does.
  if (subkey == nullptr) return key;
  HKEY result = nullptr;
  if (key == nullptr || RegCreateKeyEx(key, subkey, KEY_ALL_ACCESS, &result) != ERROR_SUCCESS) {
    return nullptr;
  }
  return result;
}

BOOL RegKeyExists(HKEY key, const char* subkey) {
  if (subkey == nullptr) return FALSE;
  // The temporary SubKey closes the opened handle at the end of this statement.
  return SubKey::ForReading(key, subkey).get() != nullptr;
}

DWORD RegKeyGetInt(HKEY key, const char* subkey, const char* name, DWORD defaultValue) {
  BYTE bytes[4];
  if (!QueryExact(key, subkey, name, bytes, sizeof bytes)) return defaultValue;
  // Decoded as little-endian whatever the host's byte order.
  return static_cast<DWORD>(GetLittleEndian(bytes, sizeof bytes));
}

void RegKeyGetString(std::string& out, HKEY key, const char* subkey, const char* name,
                     const char* defaultValue) {
  std::string bytes;
  SubKey opened = SubKey::ForReading(key, subkey);
  if (opened.get() == nullptr || !QueryBytes(opened.get(), name, &bytes)) {
    // A NULL default gives an empty string.
    out = defaultValue == nullptr ? "" : defaultValue;
    return;
  }
  // Bytes "ab\0" give "ab", and anything after an embedded NUL is dropped as well.
  out.assign(bytes.c_str());  // up to the first NUL
}

double RegKeyGetDouble(HKEY key, const char* subkey, const char* name, double defaultValue) {
  BYTE bytes[8];
  if (!QueryExact(key, subkey, name, bytes, sizeof bytes)) return defaultValue;
  uint64_t bits = GetLittleEndian(bytes, sizeof bytes);
  double value;
  // The bits are copied without conversion: bytes 00 00 00 00 00 00 F0 3F give 0x3FF0000000000000,
  // which is 1.0 in IEEE 754.
  memcpy(&value, &bits, sizeof value);
  return value;
}

void RegKeyGetBinary(HKEY key, const char* subkey, const char* name, void* buffer, DWORD size) {
  SubKey opened = SubKey::ForReading(key, subkey);
  if (opened.get() == nullptr) return;
  // stored starts at size so the query writes at most size bytes into buffer.
  DWORD stored = size;
  RegQueryValueEx(opened.get(), name, nullptr, static_cast<BYTE*>(buffer), &stored);
}

void RegKeyGetMultiString(HKEY key, const char* subkey, const char* name,
                          std::vector<std::string>& list) {
  std::string bytes;
  SubKey opened = SubKey::ForReading(key, subkey);
  if (opened.get() == nullptr || !QueryBytes(opened.get(), name, &bytes)) return;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    // Each string ends at a NUL, and a last string without one is still taken; the empty string
    // before the closing NUL stops the loop, so "a\0b\0\0" gives "a" and "b".
    if (end == start) break;
    list.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
}

BOOL RegKeySetInt(HKEY key, const char* subkey, const char* name, DWORD value) {
  BYTE bytes[4];
  PutLittleEndian(value, bytes, sizeof bytes);
  return SetValue(key, subkey, name, REG_DWORD, bytes, sizeof bytes);
}

BOOL RegKeySetString(HKEY key, const char* subkey, const char* name, const char* text) {
  // Checked here because the NULL-name branch deletes through key directly rather than through the
  // SubKey.
  if (key == nullptr) return FALSE;
  SubKey opened = SubKey::ForWriting(key, subkey);
  if (opened.get() == nullptr) return FALSE;
  if (name == nullptr) {
    // The subkey's own handle is closed before the subkey is deleted by name from key.
    opened.Close();
    return RegDeleteKey(key, subkey) == ERROR_SUCCESS;
  }
  if (text == nullptr) return RegDeleteValue(opened.get(), name) == ERROR_SUCCESS;
  // The length counts the terminating NUL, so "ab" is written as 3 bytes.
  return RegSetValueEx(opened.get(), name, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>(strlen(text) + 1)) == ERROR_SUCCESS;
}

BOOL RegKeySetDouble(HKEY key, const char* subkey, const char* name, double value) {
  uint64_t bits;
  // The double's bit pattern goes into an integer and is written as 8 little-endian bytes, which
  // RegKeyGetDouble reads back exactly.
  memcpy(&bits, &value, sizeof bits);
  BYTE bytes[8];
  PutLittleEndian(bits, bytes, sizeof bytes);
  return SetValue(key, subkey, name, REG_BINARY, bytes, sizeof bytes);
}

BOOL RegKeySetBinary(HKEY key, const char* subkey, const char* name, const void* data,
                     DWORD size) {
  return SetValue(key, subkey, name, REG_BINARY, data, size);
}

BOOL RegKeyValueExists(HKEY key, const char* subkey, const char* name) {
  SubKey opened = SubKey::ForReading(key, subkey);
  return opened.get() != nullptr &&
         RegQueryValueEx(opened.get(), name, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

BOOL RegKeyRemoveValue(HKEY key, const char* subkey, const char* name) {
  SubKey opened = SubKey::ForWriting(key, subkey);
  // A subkey that cannot be opened or created holds no value, so there is nothing to remove and
  // TRUE is returned.
  if (opened.get() == nullptr) return TRUE;
  return RegDeleteValue(opened.get(), name) == ERROR_SUCCESS;
}

namespace {

// Names of up to this many characters fit, since the buffer has one byte more for the terminator.
constexpr DWORD kMaxListedName = 512;

// Runs `next(key, index, buffer, size)` over the indices of the product-key subkey until it
// stops answering, collecting the names that fit.
template <typename EnumerateOne>
std::vector<std::string> ListNames(const std::string& keyPath, EnumerateOne next) {
  std::vector<std::string> names;
  HKEY root = RegOpenRootKey();
  if (root == nullptr) return names;
  HKEY key = nullptr;
  // Opened for reading only, so a missing key is not created here, although RegOpenRootKey above
  // creates the product key.
  if (RegOpenKeyEx(root, keyPath.c_str(), KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[kMaxListedName + 1];
      DWORD size = sizeof name;
      const LONG error = next(key, index, name, &size);
      // A name too long for the buffer is passed over while the index still advances, so the walk
      // goes on with the next entry.
      if (error == ERROR_MORE_DATA) continue;
      if (error != ERROR_SUCCESS) break;
      // size now holds the name's length without its NUL, so the string is built from exactly that
      // many bytes.
      names.emplace_back(name, size);
    }
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return names;
}

}  // namespace

std::vector<std::string> RegGetSubKeyNames(const std::string& keyPath) {
  // Adapts RegEnumKeyEx to the four-argument form that ListNames calls.
  return ListNames(keyPath, [](HKEY key, DWORD index, char* name, DWORD* size) {
    return RegEnumKeyEx(key, index, name, size);
  });
}

std::vector<std::string> RegGetValueNames(const std::string& keyPath) {
  return ListNames(keyPath, [](HKEY key, DWORD index, char* name, DWORD* size) {
    // Only the value's name is wanted; its type, data and data size are not requested.
    return RegEnumValue(key, index, name, size, nullptr, nullptr, nullptr);
  });
}
