// IPurgeEntry: what cache-purge criteria ask of a cached object: the value of a cache-purge
// variable (see CachePurgeVariable). The cache's entries answer it.
#pragma once

#include "platform/win_types.h"

class CKVDataObject;

class IPurgeEntry {
 public:
  virtual ~IPurgeEntry() = default;

  // Fills value with cache-purge variable `index`; an unknown variable leaves it as it is.
  virtual void GetVariable(DWORD index, CKVDataObject& value) = 0;
};
