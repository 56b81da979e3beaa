// CDHCPOptionsContainer: one set of DHCP options (of a reservation, a scope or the whole
// server), by option code, with a lock of its own that every operation takes. A set owns its
// options, except a set made with borrowing (the one CDHCPDatabase::BuildOptions fills), whose
// options belong to other sets.
//
// Registry form: each option under "<key>\<code in decimal>". Serialized form: the number of
// options (DWORD), then per option its code (BYTE) and the option's own form.
#pragma once

#include <map>
#include <string>

#include "framework/lockable_object.h"
#include "framework/serializable.h"
#include "netsvc/dhcp/dhcp_option.h"

class CDHCPOptionsContainer : public CObject {
  DECLARE_SERIAL(CDHCPOptionsContainer)

 public:
  using Options = std::map<BYTE, CDHCPOption*>;

  CDHCPOptionsContainer() = default;
  explicit CDHCPOptionsContainer(bool borrowing) : borrowing_(borrowing) {}
  ~CDHCPOptionsContainer() override;
  CDHCPOptionsContainer(const CDHCPOptionsContainer&) = delete;
  // Under both locks: options whose codes the source lacks are deleted, the others copied.
  CDHCPOptionsContainer& operator=(const CDHCPOptionsContainer& other);

  void Lock(DWORD timeout = kLockTimeout) { mutex_.Lock(timeout); }
  void Unlock() { mutex_.Unlock(); }

  // Puts the option under its code; an owning set deletes the option the code had.
  void AddOption(CDHCPOption* pOption);
  CDHCPOption* GetOption(BYTE code);
  // Removes every option (deleting them when the set owns them).
  void RemoveAll();
  size_t GetCount();
  // A copy of the code -> option map, for a caller that walks it (the set is locked meanwhile
  // only for the copy).
  Options GetOptions();

  void SaveToRegistry(const std::string& keyPath);
  // Adds one option per subkey, in enumeration order; the subkey's name is not the code.
  void LoadFromRegistry(const std::string& keyPath);
  // Loading keeps the option objects of the codes it reads and deletes the others; a stream that
  // fails part-way throws the archive's exception with the set holding what was read.
  void Serialize(CArchive& ar) override;

 private:
  void DeleteOption(CDHCPOption* pOption);

  CRecursiveMutex mutex_;
  Options options_;
  bool borrowing_ = false;
};
