// CLockableStringMap: a map from text to text with its own lock (the DHCP assumptions, for one).
//
// Serialized form: the count (count form), then per entry in key order its key and its value
// (texts). Entries are kept sorted by key (byte order, case-sensitive).
#pragma once

#include <map>
#include <string>

#include "framework/lockable_object.h"

class CLockableStringMap : public CObject {
  DECLARE_SERIAL(CLockableStringMap)

 public:
  using Entries = std::map<std::string, std::string>;

  CLockableStringMap() = default;

  // The map's lock: recursive, waited on without limit (the time-out is not used).
  void Lock(DWORD timeout = kLockTimeout);
  void Unlock();

  // The collection; the caller holds the lock around any sequence that must be consistent.
  BOOL Lookup(const std::string& key, std::string& rValue) const;
  void SetAt(const std::string& key, const std::string& value);
  BOOL RemoveKey(const std::string& key);
  void RemoveAll();
  size_t GetCount() const { return m_entries.size(); }
  BOOL IsEmpty() const { return m_entries.empty(); }
  Entries::iterator begin() { return m_entries.begin(); }
  Entries::iterator end() { return m_entries.end(); }
  Entries::const_iterator begin() const { return m_entries.begin(); }
  Entries::const_iterator end() const { return m_entries.end(); }

  // Under the lock. Loading replaces every entry with the pairs read (a key read twice keeps
  // its last value). A stream that cannot be read to its end leaves the map as it was. Nothing
  // is thrown: a failure is recorded in GetSerializeError.
  void Serialize(CArchive& ar) override;
  // Why the last Serialize failed; empty when it completed.
  std::string GetSerializeError() const;

 private:
  mutable CRecursiveMutex m_mutex;
  Entries m_entries;
  std::string m_serializeError;
};
