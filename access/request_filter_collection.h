// CRequestFilterCollection: a list of request filters that it owns, of which any one may hold.
// A recipient's request filter covers a session when one of its filters holds with all its
// criteria; the cache picks the objects that one of its filters matches.
//
// Serialized form: that of the lockable list (the filters as objects with their class names).
// Registry form: each filter under "<key>\Filter<i>", i counted from 0.
#pragma once

#include <string>

#include "framework/lockable_list.h"

class CRequestFilter;
class IPurgeEntry;
class IRequestSession;

class CRequestFilterCollection : public CLockableList {
  DECLARE_SERIAL(CRequestFilterCollection)

 public:
  CRequestFilterCollection();
  // Deletes every filter.
  ~CRequestFilterCollection() override;
  CRequestFilterCollection(const CRequestFilterCollection&) = delete;
  CRequestFilterCollection& operator=(const CRequestFilterCollection&) = delete;

  // Replaces the key with everything below it.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Every subkey as a filter, in the registry's order, in place of the filters held.
  virtual void LoadFromRegistry(const std::string& keyPath);
  // The smallest level that one of its filters asks of the session; 3 (no level will do) for
  // an empty collection.
  virtual int MinRequiredLevel(IRequestSession& session);
  // Whether some filter matches the cached object.
  virtual BOOL AnyMatchesEntry(IPurgeEntry& entry);
  // Whether some filter holds for the session with all its criteria.
  virtual BOOL AnyMatches(IRequestSession& session);

  // Appends the filter, which the collection then owns, unless that very object is listed.
  void Add(CRequestFilter* pFilter);
};
