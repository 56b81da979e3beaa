// CConsumerAdvOpt: the consumer options that consoles read and set. Held in memory only.
//
// Serialized form: EnableDebugLogging, EnableDHCP, EnableDNS, each a DWORD. EnableWRP is not
// written or read.
#pragma once

#include "framework/serializable.h"

class CConsumerAdvOpt : public CObject {
  DECLARE_SERIAL(CConsumerAdvOpt)

 public:
  CConsumerAdvOpt() = default;

  void Serialize(CArchive& ar) override;

  DWORD EnableDebugLogging = 0;
  DWORD EnableDHCP = 1;
  DWORD EnableDNS = 1;
  DWORD EnableWRP = 1;
};
