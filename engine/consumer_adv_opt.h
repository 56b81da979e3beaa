// CConsumerAdvOpt: the consumer options that consoles read and set, kept in the registry under
// "ConsumerOptions" (kConsumerOptionsKey) so that a console's change outlives a restart.
//
// Serialized form: EnableDebugLogging, EnableDHCP, EnableDNS, each a DWORD. EnableWRP is not
// written or read. The registry form holds the same three, as REG_DWORD values of their names.
#pragma once

#include <string>

#include "framework/serializable.h"

inline constexpr char kConsumerOptionsKey[] = "ConsumerOptions";

class CConsumerAdvOpt : public CObject {
  DECLARE_SERIAL(CConsumerAdvOpt)

 public:
  CConsumerAdvOpt() = default;

  void Serialize(CArchive& ar) override;
  // Writes the three options under the product-key subkey.
  void SaveToRegistry(const std::string& keyPath) const;
  // Reads them back; a missing value takes its initial value.
  void LoadFromRegistry(const std::string& keyPath);

  DWORD EnableDebugLogging = 0;
  DWORD EnableDHCP = 1;
  DWORD EnableDNS = 1;
  DWORD EnableWRP = 1;
};
