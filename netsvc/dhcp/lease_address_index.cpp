/*
 * Builds the lease-by-address map and frees the leases it owns on request and at destruction.
 */
#include "netsvc/dhcp/lease_address_index.h"

#include "netsvc/dhcp/dhcp_lease.h"

CLeaseAddressIndex::CLeaseAddressIndex() : CLockableMap(RUNTIME_CLASS(CDHCPLease)) {}

CLeaseAddressIndex::~CLeaseAddressIndex() { DeleteAllLeases(); }

void CLeaseAddressIndex::DeleteAllLeases() {
  CLockGuard<CLockableMap> guard(*this);
  for (auto& entry : *this) delete entry.second;
  RemoveAll();
}
