// CLockableStringMap: a map from text to text with its own lock (the DHCP assumptions, for one).
//
// Serialized form: the count (count form), then per entry in key order its key and its value
// (texts). Entries are kept sorted by key (byte order, case-sensitive).
#pragma once

#include <map>
#include <string>

#include "framework/lockable_collection.h"

class CLockableStringMap : public CLockableCollection<std::map<std::string, std::string>> {
  DECLARE_SERIAL(CLockableStringMap)

 public:
  using Entries = std::map<std::string, std::string>;

  CLockableStringMap() = default;

  // The collection beside the shared operations.
  BOOL Lookup(const std::string& key, std::string& rValue) const;
  void SetAt(const std::string& key, const std::string& value) { collection_[key] = value; }
  BOOL RemoveKey(const std::string& key) { return collection_.erase(key) != 0; }

  // Under the lock. Loading replaces every entry with the pairs read (a key read twice keeps
  // its last value). A stream that cannot be read to its end leaves the map as it was. Nothing
  // is thrown: a failure is recorded in GetSerializeError.
  void Serialize(CArchive& ar) override;
  // Why the last Serialize failed; empty when it completed.
  using CLockableCollection::GetSerializeError;
};
