// The configuration's registry helpers. Every value of the engine lives under the product key,
// HKEY_LOCAL_MACHINE\SOFTWARE\<company>\<product>; the first family below works there, the second
// on any key the caller holds open. Getters return the caller's default when the key or the value
// is missing and never create a key; setters create every missing key on their path. Each call
// opens and closes its own handles, so the functions are safe from any thread.
//
// Encodings: integers REG_DWORD (4 bytes); texts REG_SZ with their NUL, read up to the first NUL;
// doubles REG_BINARY of exactly 8 bytes (IEEE 754, little-endian); raw blocks REG_BINARY of the
// caller's size; string lists REG_MULTI_SZ (read only). The stored type is never tested.
//
// A subkey is a backslash path below the key; NULL means the key itself (getters then read the
// key's own values; only RegKeyExists answers FALSE for NULL).
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

// Sets the company and product names that make the product key; both are empty until then.
void SetRegistryRoot(const std::string& company, const std::string& product);

// The product key, created with the company key when missing; NULL on failure. The caller closes it.
HKEY RegOpenRootKey();
// The product key for NULL, else the subkey created or opened with full access; NULL on failure.
HKEY RegOpenSubKey(const char* subkey);

DWORD RegGetInt(const char* subkey, const char* name, DWORD defaultValue);
std::string RegGetString(const char* subkey, const char* name, const char* defaultValue);
double RegGetDouble(const char* subkey, const char* name, double defaultValue);
// Fills the buffer; leaves it unchanged when the key or value is missing or longer than size.
void RegGetBinary(const char* subkey, const char* name, void* buffer, DWORD size);

BOOL RegSetInt(const char* subkey, const char* name, DWORD value);
// A NULL text deletes the value; a NULL name deletes the subkey itself (it must have no subkeys).
BOOL RegSetString(const char* subkey, const char* name, const char* text);
BOOL RegSetDouble(const char* subkey, const char* name, double value);
BOOL RegSetBinary(const char* subkey, const char* name, const void* data, DWORD size);

BOOL RegValueExists(const char* subkey, const char* name);
// TRUE when the value was deleted, or when the subkey cannot be opened (or created).
BOOL RegRemoveValue(const char* subkey, const char* name);
// Deletes the subkey with everything below it; NULL deletes the product key itself. A child that
// cannot be deleted is passed over (with what is below it), and the walk still ends.
void RegDeleteTree(const char* subkey);

// The subkey created or opened with full access, or the given handle itself for NULL; NULL on
// failure. The caller closes what it got unless it is the handle it passed.
HKEY RegKeyOpenSubKey(HKEY key, const char* subkey);
// TRUE when the subkey opens for reading; a NULL subkey gives FALSE.
BOOL RegKeyExists(HKEY key, const char* subkey);

// Integers and doubles must be stored with exactly 4 and 8 bytes; a longer or a shorter value
// gives the default.
DWORD RegKeyGetInt(HKEY key, const char* subkey, const char* name, DWORD defaultValue);
void RegKeyGetString(std::string& out, HKEY key, const char* subkey, const char* name,
                     const char* defaultValue);
double RegKeyGetDouble(HKEY key, const char* subkey, const char* name, double defaultValue);
void RegKeyGetBinary(HKEY key, const char* subkey, const char* name, void* buffer, DWORD size);
// Appends each string of the value in order; an empty string or the end of the data ends the list.
void RegKeyGetMultiString(HKEY key, const char* subkey, const char* name,
                          std::vector<std::string>& list);

BOOL RegKeySetInt(HKEY key, const char* subkey, const char* name, DWORD value);
// A NULL text deletes the value; a NULL name deletes the subkey itself (FALSE for a NULL key).
BOOL RegKeySetString(HKEY key, const char* subkey, const char* name, const char* text);
BOOL RegKeySetDouble(HKEY key, const char* subkey, const char* name, double value);
BOOL RegKeySetBinary(HKEY key, const char* subkey, const char* name, const void* data,
                     DWORD size);

// TRUE when the subkey exists and the value can be queried.
BOOL RegKeyValueExists(HKEY key, const char* subkey, const char* name);
// Opens (or creates) the subkey and deletes the value: TRUE when the value was deleted or when
// the subkey cannot be opened.
BOOL RegKeyRemoveValue(HKEY key, const char* subkey, const char* name);

// The names of the subkeys, or of the values, of a product-key subkey in the registry's order
// (for lists kept as numbered subkeys or as value names); names longer than 512 characters are
// passed over. Empty when the key is missing; the key is never created.
std::vector<std::string> RegGetSubKeyNames(const std::string& keyPath);
std::vector<std::string> RegGetValueNames(const std::string& keyPath);
