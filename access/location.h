// CLocation: an address pattern and the user that the engine assumes for a client machine whose
// address matches it.
#pragma once

#include <string>

#include "access/ip_filter.h"
#include "framework/lockable_object.h"

class CLocation : public CLockableObject {
  DECLARE_SERIAL(CLocation)

 public:
  CLocation() = default;

  // The filter's Match on its compiled pattern as stored; an empty one matches every address.
  BOOL IsMatch(const std::string& address) const;

  // The filter's serialized form, then Username.
  void Serialize(CArchive& ar) override;
  // The filter's values, then string "Username".
  virtual void SaveToRegistry(const std::string& keyPath);
  // The filter's values, then "Username", which defaults to "Guest".
  virtual void LoadFromRegistry(const std::string& keyPath);

  CIPFilter IPFilter;
  // The user assumed for matching clients.
  std::string Username;
};
