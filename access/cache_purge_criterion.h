// CCachePurgeCriterion: one condition on a cached object, such as "the hit count is less
// than 2". The same fields as a request criterion, with DataIndex a cache-purge variable; the
// cache's purge picks the objects for which every criterion of a filter holds.
#pragma once

#include <string>

#include "access/request_criterion.h"

class IPurgeEntry;

class CCachePurgeCriterion : public CRequestCriterion {
  DECLARE_SERIAL(CCachePurgeCriterion)

 public:
  CCachePurgeCriterion() = default;

  // Rebuilds Description with the cache-purge variable's name; a variable of a kind other
  // than 0 to 3 leaves it unchanged.
  std::string Describe() override;

  // Whether the condition holds for the cached object: the usability rule of request
  // criteria, then comparisons 0 to 6 ("is TRUE" and "is FALSE" never hold), then Not.
  virtual BOOL EvaluateEntry(IPurgeEntry& entry);
};
