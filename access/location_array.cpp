/*
 * Keeps an owned, ordered array of CLocation pointers in which positions may be null, and maps a
 * client address to the user of the first matching location. Each operation takes the array's lock
 * through CLockGuard, and Remove and LoadFromRegistry call IndexOf and DeleteAll while already
 * holding it, so these locks nest. A registry load builds the new list aside without the lock, so
 * the account test runs unlocked, then swaps it in under the lock.
 */
#include "access/location_array.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "access/location.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "platform/ascii_text.h"

IMPLEMENT_SERIAL(CLocationArray, CLockableArray, 1)

namespace {

constexpr char kLocationPrefix[] = "Location";
// sizeof counts the terminating NUL, so subtracting one gives 8, the letters of "Location".
constexpr size_t kLocationPrefixLength = sizeof kLocationPrefix - 1;

// The position that a subkey name "Location<n>" gives; none unless the prefix is followed by
// decimal digits only and n is at most maxIndex.
std::optional<size_t> PositionFromSubKeyName(const std::string& name, size_t maxIndex) {
  // The size test rejects the bare prefix: "Location" alone has no digits and gives no position.
  if (name.size() <= kLocationPrefixLength ||
      !AsciiStartsWithNoCase(name, kLocationPrefix)) {
    return std::nullopt;
  }
  size_t position = 0;
  for (size_t i = kLocationPrefixLength; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    position = position * 10 + static_cast<size_t>(name[i] - '0');
    // Testing after each digit stops the number before it can overflow: with maxIndex 99,
    // "Location100" fails at its third digit, and "Location007" gives 7.
    if (position > maxIndex) return std::nullopt;
  }
  return position;
}

// Callers pass only non-null elements of this array, whose element class is given as CLocation at
// construction.
CLocation* LocationOf(CObject* pObject) { return static_cast<CLocation*>(pObject); }

}  // namespace

CLocationArray::CLocationArray(UserAccountTest isUserAccount)
    : CLockableArray(RUNTIME_CLASS(CLocation)), isUserAccount_(std::move(isUserAccount)) {}

// The array owns its elements, so destroying it deletes every one.
CLocationArray::~CLocationArray() { DeleteAll(); }

std::string CLocationArray::FindUserForAddress(const std::string& address) {
  CLockGuard<CLocationArray> guard(*this);
  // An exception from a filter ends the walk and the lookup answers empty text, the same answer as
  // no match.
  try {
    for (CObject* pObject : *this) {
      if (pObject != nullptr && LocationOf(pObject)->IsMatch(address)) {
        return LocationOf(pObject)->Username;
      }
    }
  } catch (...) {
  }
  return "";
}

int CLocationArray::IndexOf(const CLocation* pLocation) {
  CLockGuard<CLocationArray> guard(*this);
  // Compares pointers, not contents: another CLocation with the same pattern and user gives -1.
  const auto it = std::find(begin(), end(), pLocation);
  return it == end() ? -1 : static_cast<int>(it - begin());
}

void CLocationArray::Remove(CLocation* pLocation) {
  {
    // The lock covers only the lookup and removal; the object is deleted after it is released.
    CLockGuard<CLocationArray> guard(*this);
    const int index = IndexOf(pLocation);
    if (index >= 0) RemoveAt(static_cast<size_t>(index));
  }
  // Deleted even when it was not in the array, so the caller gives up the pointer either way and
  // must not use it afterwards.
  delete pLocation;
}

void CLocationArray::DeleteAll() {
  CLockGuard<CLocationArray> guard(*this);
  // Deleting a null position does nothing, so empty positions need no test here.
  for (CObject* pObject : *this) delete pObject;
  RemoveAll();
}

void CLocationArray::Serialize(CArchive& ar) {
  CLockGuard<CLocationArray> guard(*this);
  if (ar.IsStoring()) {
    CLockableArray::Serialize(ar);
    return;
  }
  // Clearing first makes the base read fill an empty array, and the old locations are gone whether
  // or not the read succeeds.
  DeleteAll();
  try {
    CLockableArray::Serialize(ar);
  } catch (const std::exception&) {
    // The array keeps what the failed load left in it: nothing.
  }
}

void CLocationArray::SaveToRegistry(const std::string& keyPath) {
  CLockGuard<CLocationArray> guard(*this);
  // Deleting the whole tree first removes subkeys for positions that no longer exist; otherwise a
  // shorter array would reload its old tail.
  RegDeleteTree(keyPath.c_str());
  for (size_t i = 0; i < GetSize(); ++i) {
    if (GetAt(i) == nullptr) continue;
    // Null positions write no subkey and the index i, not a running count, names the others, so a
    // gap at position 2 reloads as a gap at position 2.
    LocationOf(GetAt(i))->SaveToRegistry(keyPath + "\\" + kLocationPrefix + std::to_string(i));
  }
}

void CLocationArray::LoadFromRegistry(const std::string& keyPath) {
  // Read aside, so that the account lookups run without the array's lock.
  std::vector<std::unique_ptr<CLocation>> loaded;
  for (const std::string& name : RegGetSubKeyNames(keyPath)) {
    const std::optional<size_t> position = PositionFromSubKeyName(name, kMaxLoadedIndex);
    if (!position) continue;
    // Two names for one position (Location1, Location01): the first one enumerated stays.
    if (*position < loaded.size() && loaded[*position] != nullptr) continue;
    auto pLocation = std::make_unique<CLocation>();
    pLocation->LoadFromRegistry(keyPath + "\\" + name);
    // Without a test, or when the name is no user account, the location is dropped here and its
    // position stays null.
    if (!isUserAccount_ || !isUserAccount_(pLocation->Username)) continue;
    // resize fills new positions with null: loading only "Location3" gives four positions, the
    // first three empty.
    if (*position >= loaded.size()) loaded.resize(*position + 1);
    loaded[*position] = std::move(pLocation);
  }
  CLockGuard<CLocationArray> guard(*this);
  DeleteAll();
  SetSize(loaded.size());
  // release hands each pointer, null or not, to the array, which owns it from here on.
  for (size_t i = 0; i < loaded.size(); ++i) SetAt(i, loaded[i].release());
}
