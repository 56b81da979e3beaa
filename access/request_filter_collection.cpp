/*
 * Is itself the lockable list of the filters it owns, and walks it under its own lock, with any
 * filter enough to decide. Registry save and load mirror those of a single filter, one "Filter<i>"
 * subkey for each.
 */
#include "access/request_filter_collection.h"

#include <algorithm>
#include <list>

#include "access/owned_list.h"
#include "engine/registry_helpers.h"
#include "access/request_filter.h"
#include "access/request_session.h"

IMPLEMENT_SERIAL(CRequestFilterCollection, CLockableList, 1)

namespace {

CRequestFilter* FilterOf(CObject* pObject) { return static_cast<CRequestFilter*>(pObject); }
}  // namespace

CRequestFilterCollection::CRequestFilterCollection()
    : CLockableList(RUNTIME_CLASS(CRequestFilter)) {}

CRequestFilterCollection::~CRequestFilterCollection() { DeleteOwned(*this); }

void CRequestFilterCollection::Add(CRequestFilter* pFilter) { AddOwnedOnce(*this, pFilter); }

void CRequestFilterCollection::SaveToRegistry(const std::string& keyPath) {
  // Deleting first removes Filter<i> subkeys left over from a longer list, which a later load
  // would turn into filters.
  RegDeleteTree(keyPath.c_str());
  CLockGuard<CLockableList> guard(*this);
  unsigned index = 0;
  for (CObject* pObject : *this) {
    FilterOf(pObject)->SaveToRegistry(keyPath + "\\Filter" + std::to_string(index++));
  }
}

void CRequestFilterCollection::LoadFromRegistry(const std::string& keyPath) {
  std::list<CObject*> loaded;
  for (const std::string& name : RegGetSubKeyNames(keyPath)) {
    // Unlike criteria, every subkey becomes a filter, with no "Type" checked.
    auto* pFilter = new CRequestFilter;
    pFilter->LoadFromRegistry(keyPath + "\\" + name);
    loaded.push_back(pFilter);
  }
  ReplaceOwned(*this, loaded);
}

int CRequestFilterCollection::MinRequiredLevel(IRequestSession& session) {
  // Starting at 3 makes an empty collection refuse; taking the minimum means one lenient filter is
  // enough. Filters asking 2 then 0 give 0, and the walk stops there.
  int level = kNoLevel;
  CLockGuard<CLockableList> guard(*this);
  for (CObject* pObject : *this) {
    level = std::min(level, FilterOf(pObject)->RequiredLevel(session));
    if (level == 0) break;
  }
  return level;
}

BOOL CRequestFilterCollection::AnyMatchesEntry(IPurgeEntry& entry) {
  CLockGuard<CLockableList> guard(*this);
  for (CObject* pObject : *this) {
    // An empty collection matches no cached object.
    if (FilterOf(pObject)->EntryMatches(entry)) return TRUE;
  }
  return FALSE;
}

BOOL CRequestFilterCollection::AnyMatches(IRequestSession& session) {
  CLockGuard<CLockableList> guard(*this);
  for (CObject* pObject : *this) {
    // A filter with no criteria holds for every session, so adding one makes the collection match
    // everything.
    if (FilterOf(pObject)->Evaluate(session, TRUE)) return TRUE;
  }
  return FALSE;
}
