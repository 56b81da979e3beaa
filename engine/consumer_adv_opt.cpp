#include "engine/consumer_adv_opt.h"

#include "framework/archive.h"

IMPLEMENT_SERIAL(CConsumerAdvOpt, CObject, 1)

void CConsumerAdvOpt::Serialize(CArchive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar << EnableDebugLogging << EnableDHCP << EnableDNS;
  } else {
    ar >> EnableDebugLogging >> EnableDHCP >> EnableDNS;
  }
}
