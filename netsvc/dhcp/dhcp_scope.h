// CDHCPScope: the addresses that the DHCP server may hand out on one of the engine's
// interfaces (BoundInterface, compared with the address on which a request arrived), with
// their mask, lease time, options and excluded ranges; and the allocation tests on them.
//
// Registry form: DWORDs "ScopeID", "NetMask", strings "Description", "BoundInterface", DWORDs
// "LeaseDuration", "Enabled"; the options under "<key>\Options", the inclusion range under
// "<key>\InclusionRange", each exclusion under "<key>\Exclusions\<n>" (n from 0, list order).
// Serialized form: ScopeID, NetMask, Description, BoundInterface, LeaseDuration, Enabled, the
// options, the inclusion range, the exclusion list (the lockable list's form).
#pragma once

#include <string>

#include "framework/lockable_list.h"
#include "netsvc/dhcp/dhcp_options_container.h"
#include "netsvc/dhcp/ip_range.h"

class CDHCPScope : public CObject {
  DECLARE_SERIAL(CDHCPScope)

 public:
  static constexpr DWORD kDefaultNetMask = 0xFFFFFF00;
  static constexpr DWORD kDefaultLeaseDuration = 5184000;  // 60 days

  CDHCPScope();
  // Deletes the exclusion ranges.
  ~CDHCPScope() override;
  CDHCPScope(const CDHCPScope&) = delete;
  // Copies every field; the exclusions become copies of the source's.
  CDHCPScope& operator=(const CDHCPScope& other);

  void AddExclusion(const CIPRange& range);
  // Whether some exclusion range contains the address (host order).
  BOOL IsExcluded(DWORD address);
  // In the inclusion range, not excluded, and not an address of the engine itself.
  BOOL IsAllocatable(DWORD address);
  // Whether the requested address may be offered: on the gateway's network under NetMask,
  // allocatable, and either the sender's own address or silent to an ICMP echo (bProbe FALSE:
  // no echo is sent, and an address counts as silent).
  BOOL CanOffer(DWORD requested, DWORD gateway, DWORD sender, BOOL bProbe);
  // The first never-used address of the range (ascending, silent to an echo), else the address
  // of the released lease that ended longest ago, whose lease is then deleted. Addresses with a
  // byte 255 or a last byte 0 are skipped. FALSE when the range is not on the gateway's network
  // or nothing is free. bProbe FALSE: no echo is sent, and every address counts as silent.
  BOOL FindFreeAddress(DWORD gateway, std::string& address, BOOL bProbe);

  void SaveToRegistry(const std::string& keyPath);
  void LoadFromRegistry(const std::string& keyPath);
  void Serialize(CArchive& ar) override;

  CDHCPOptionsContainer Options;
  DWORD ScopeID = 0;  // 0: not yet numbered
  DWORD NetMask = kDefaultNetMask;
  std::string Description;
  std::string BoundInterface;
  DWORD LeaseDuration = kDefaultLeaseDuration;
  BOOL Enabled = TRUE;
  CIPRange InclusionRange;
  CLockableList Exclusions;  // CIPRange, owned

 private:
  void DeleteExclusions();
};
