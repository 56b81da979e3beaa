// CDHCPLeaseIndexes: the three indexes of the DHCP leases, by dotted address (which owns the
// leases), by computer name and by MAC address text (both keys in upper case; a lease with an
// empty name or MAC text is not in that index). The engine keeps one; the DHCP server, the DNS
// service and the machine records reach it through the engine (INetServiceEngine::Leases).
//
// Several indexes are always locked in the order address, name, MAC. What writes lease keys
// under the address index's lock begins a registry transaction before it takes the lock (the
// order of every holder of that transaction: transaction, then locks), so that its writes land
// together and never wait, lock in hand, for another thread's transaction. A lease pointer stays
// valid while the caller holds the address index's lock (ByAddress), or while it is the only
// thread that deletes leases.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/lockable_map.h"
#include "netsvc/dhcp/lease_address_index.h"
#include "platform/win_types.h"

class CDHCPLease;

// One lease as the DHCP server's free address walk sees it (GetLeasedAddresses): its address
// (host order), whether it IsExpired, and its AgeSinceEnd.
struct DHCPLeasedAddress {
  DWORD Address = 0;
  BOOL Expired = FALSE;
  DWORD AgeSinceEnd = 0;
};

class CDHCPLeaseIndexes {
 public:
  // Enters the lease in the indexes that apply; a lease that the address had before is deleted.
  void AddLease(CDHCPLease* pLease);
  // The lease of that address or nullptr.
  CDHCPLease* FindLeaseByAddress(const std::string& address);
  // The lease of that computer name, else (only when the name has no entry) of that MAC text;
  // both without regard to case.
  CDHCPLease* FindLease(const std::string& computerName, const std::string& macAddress);
  // The address text of the lease of that computer name, copied under the index's lock.
  BOOL FindLeaseAddress(const std::string& computerName, std::string& address);
  // Gives the lease the computer name (as written) and the name's key in the name index, also
  // when the name is the one it had: the acknowledged lease is the one its name finds.
  void RenameLease(CDHCPLease* pLease, const std::string& computerName);
  // Deletes the lease of that address: indexes, registry key and object. When its name's key
  // designated it, the key goes to another lease of that name (a bound or reserved one first).
  void DeleteLease(const std::string& address);
  // Deletes every lease of that scope.
  void DeleteLeasesOfScope(DWORD scopeId);
  // The timer's sweep: offered leases that ran out lapse; bound ones are released and their
  // registry keys deleted. Under the address index's lock, which also guards the fields of
  // every lease: whoever changes them does so through UpdateLease.
  void ExpireLeases();
  void UpdateLease(CDHCPLease* pLease, const std::function<void(CDHCPLease&)>& change);
  // The leases of the addresses first..last (host order), ascending, as the DHCP server's free
  // address walk needs them, read under the address index's lock in one go. A lease counts
  // when its key is its address's own dotted text (what FindLeaseByAddress would find).
  void GetLeasedAddresses(DWORD first, DWORD last, std::vector<DHCPLeasedAddress>& leased);
  // Deletes every lease and empties the indexes (shutdown).
  void DeleteAllLeases();

  CLeaseAddressIndex m_LeasesByAddress;  // dotted address -> lease; owns the leases
  CLockableMap m_LeasesByName;           // upper-case computer name -> lease
  CLockableMap m_LeasesByMAC;            // upper-case MAC text -> lease

 private:
  // Under the address and name indexes' locks, for a lease that leaves its name or the
  // indexes: its name's key goes when it designates that lease, to another lease of the name
  // (a bound or reserved one first) when there is one.
  void RemoveNameOf(const CDHCPLease* pLease);
};
