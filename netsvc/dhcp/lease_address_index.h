// CLeaseAddressIndex: the DHCP leases by dotted address text. Unlike the other two
// lease indexes (by name, by MAC text), which only point at leases, this one owns them.
#pragma once

#include "framework/lockable_map.h"

class CLeaseAddressIndex : public CLockableMap {
 public:
  CLeaseAddressIndex();
  // Deletes the leases that are still in the index.
  ~CLeaseAddressIndex() override;

  // Under the lock: deletes every lease and empties the index. The other indexes must be
  // emptied with it.
  void DeleteAllLeases();
};
