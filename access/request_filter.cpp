/*
 * Keeps the filter's criteria in a lockable list that the filter owns, and walks that list under
 * its lock for every evaluation, save and test of a cached object. Evaluation and level queries
 * first ask the session once whether it knows its server's address yet, and pass over criteria on
 * that variable while it does not. A registry load builds new criteria from each subkey's "Type"
 * into a local list, then swaps them in with ReplaceOwned.
 */
#include "access/request_filter.h"

#include <algorithm>
#include <list>

#include "access/cache_purge_criterion.h"
#include "access/kv_data_object.h"
#include "access/owned_list.h"
#include "engine/registry_helpers.h"
#include "access/request_session.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CRequestFilter, CFilterComponent, 1)

namespace {


// The cast is unchecked and relies on every listed object being a CRequestCriterion or a class
// derived from it; EntryMatches checks the class before its own narrower cast.
CRequestCriterion* CriterionOf(CObject* pObject) { return static_cast<CRequestCriterion*>(pObject); }

// A new criterion of the class that a registry "Type" names; nullptr for any other type.
CRequestCriterion* NewCriterionOfType(const std::string& type) {
  // Names are compared exactly, with case, so "crequestcriterion" gives nullptr.
  if (type == "CRequestCriterion") return new CRequestCriterion;
  if (type == "CCachePurgeCriterion") return new CCachePurgeCriterion;
  return nullptr;
}

}  // namespace

CRequestFilter::CRequestFilter() : Criteria(RUNTIME_CLASS(CRequestCriterion)) {}

CRequestFilter::~CRequestFilter() { DeleteOwned(Criteria); }

void CRequestFilter::AddCriterion(CRequestCriterion* pCriterion) {
  AddOwnedOnce(Criteria, pCriterion);
}

void CRequestFilter::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  SerializeOwned(ar, Criteria);
}

void CRequestFilter::SaveToRegistry(const std::string& keyPath) {
  // The old tree goes first, so a list that has shrunk since the last save leaves no stale
  // Criterion<i> subkeys, which a later load would read back as criteria.
  RegDeleteTree(keyPath.c_str());
  CFilterComponent::SaveToRegistry(keyPath);
  CLockGuard<CLockableList> guard(Criteria);
  unsigned index = 0;
  for (CObject* pObject : Criteria) {
    CriterionOf(pObject)->SaveToRegistry(keyPath + "\\Criterion" + std::to_string(index++));
  }
}

void CRequestFilter::LoadFromRegistry(const std::string& keyPath) {
  CFilterComponent::LoadFromRegistry(keyPath);
  // Building into a local list keeps the held criteria in place until every subkey has been read.
  std::list<CObject*> loaded;
  for (const std::string& name : RegGetSubKeyNames(keyPath)) {
    const std::string subkey = keyPath + "\\" + name;
    CRequestCriterion* pCriterion = NewCriterionOfType(RegGetString(subkey.c_str(), "Type", ""));
    // A subkey of unknown type is dropped, so the filter can end up with fewer criteria than the
    // key has subkeys.
    if (pCriterion == nullptr) continue;
    pCriterion->LoadFromRegistry(subkey);
    loaded.push_back(pCriterion);
  }
  ReplaceOwned(Criteria, loaded);
}

bool CRequestFilter::SkipsServerAddress(IRequestSession& session) {
  CKVDataObject serverAddress;
  session.GetVariable(VarServerIPAddress, serverAddress);
  return serverAddress.EqualsString(kNoServerAddress);
}

BOOL CRequestFilter::Evaluate(IRequestSession& session, BOOL all) {
  // Asked once, before the lock is taken, rather than once for each criterion.
  const bool skipServerAddress = SkipsServerAddress(session);
  CLockGuard<CLockableList> guard(Criteria);
  for (CObject* pObject : Criteria) {
    CRequestCriterion* pCriterion = CriterionOf(pObject);
    // The skip applies in both modes: a filter whose only criterion is on variable 34 gives TRUE
    // with all and FALSE without it while the address is unknown.
    if (skipServerAddress && pCriterion->DataIndex == VarServerIPAddress) continue;
    const BOOL holds = pCriterion->Evaluate(session);
    // The first failing criterion decides an all-filter and the first holding one decides an
    // any-filter; the rest are not evaluated.
    if (all && !holds) return FALSE;
    if (!all && holds) return TRUE;
  }
  return all ? TRUE : FALSE;
}

int CRequestFilter::RequiredLevel(IRequestSession& session) {
  const bool skipServerAddress = SkipsServerAddress(session);
  int level = 0;
  CLockGuard<CLockableList> guard(Criteria);
  for (CObject* pObject : Criteria) {
    CRequestCriterion* pCriterion = CriterionOf(pObject);
    if (skipServerAddress && pCriterion->DataIndex == VarServerIPAddress) continue;
    level = std::max(level, pCriterion->RequiredLevel(session));
    // No criterion can ask more than 3: with criteria asking 0, 1 and 3, the walk stops at the
    // third without asking any later one.
    if (level >= kNoLevel) break;
  }
  return level;
}

BOOL CRequestFilter::EntryMatches(IPurgeEntry& entry) {
  CLockGuard<CLockableList> guard(Criteria);
  for (CObject* pObject : Criteria) {
    // A filter with no criteria matches every cached object.
    if (!pObject->IsKindOf(RUNTIME_CLASS(CCachePurgeCriterion))) return FALSE;
    if (!static_cast<CCachePurgeCriterion*>(pObject)->EvaluateEntry(entry)) return FALSE;
  }
  return TRUE;
}
