/*
 * Describes a cache-purge criterion by its cache-purge variable, and tests a cached object's
 * variable against the criterion's comparison.
 */
#include "access/cache_purge_criterion.h"

#include "access/purge_entry.h"

IMPLEMENT_SERIAL(CCachePurgeCriterion, CRequestCriterion, 1)

std::string CCachePurgeCriterion::Describe() {
  const VariableInfo* pVariable = FindCachePurgeVariable(DataIndex);
  // An unknown variable, or one of a kind above KindDouble, returns Description as stored.
  if (pVariable != nullptr && pVariable->kind <= KindDouble) DescribeAs(*pVariable, false);
  return Description;
}

BOOL CCachePurgeCriterion::EvaluateEntry(IPurgeEntry& entry) {
  if (!IsUsable()) return FALSE;
  CKVDataObject fact;
  entry.GetVariable(DataIndex, fact);
  const BOOL result = Compare(fact, CompareIsEmpty);
  return Not ? !result : result;
}
