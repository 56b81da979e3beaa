// CLocationArray: the engine's ordered list of locations, which it owns. A position may be
// empty (a location dropped while loading); every walk passes over empty positions. Every
// operation holds the array's lock for its whole walk.
#pragma once

#include <functional>
#include <string>

#include "framework/lockable_array.h"

class CLocation;

class CLocationArray : public CLockableArray {
  DECLARE_SERIAL(CLocationArray)

 public:
  // Whether a name is that of a user account (a group does not count).
  using UserAccountTest = std::function<BOOL(const std::string& name)>;

  // The highest position that a subkey name may give; it keeps the array's count in the short
  // form of an object stream.
  static constexpr size_t kMaxLoadedIndex = 0xFFFE;

  // isUserAccount decides which locations a registry load keeps; without one, no name is a
  // user account. The engine passes its account database's lookup, which a load calls without
  // holding the array's lock.
  explicit CLocationArray(UserAccountTest isUserAccount = nullptr);
  ~CLocationArray() override;
  CLocationArray(const CLocationArray&) = delete;
  CLocationArray& operator=(const CLocationArray&) = delete;

  // The Username of the first location, in array order, that matches the address; empty when
  // none does or when a test throws.
  std::string FindUserForAddress(const std::string& address);
  // The position of that very object, or -1.
  int IndexOf(const CLocation* pLocation);
  // Takes the location out of the array when it is there and deletes it in any case.
  void Remove(CLocation* pLocation);
  // Deletes every location and empties the array.
  virtual void DeleteAll();

  // Storing: the count and each position as an object with its class name. Loading replaces
  // every location with those read; a stream that cannot be read leaves the array empty.
  void Serialize(CArchive& ar) override;
  // Replaces the key with everything below it by one subkey "<key>\Location<i>" per location,
  // i its position.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Replaces the locations with those below the key: each subkey "Location<n>", n a decimal
  // number up to kMaxLoadedIndex, puts its location at position n when its Username is a user
  // account; other subkeys and their locations are dropped. Positions that no subkey fills
  // stay empty.
  virtual void LoadFromRegistry(const std::string& keyPath);

 private:
  UserAccountTest isUserAccount_;
};
