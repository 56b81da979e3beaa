/*
 * Stores the three consumer options in an archive and in the registry. The registry side walks one
 * table of names, member pointers and initial values.
 */
#include "engine/consumer_adv_opt.h"

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CConsumerAdvOpt, CObject, 1)

namespace {

// The options of the registry form, with their initial values.
struct ConsumerOption {
  const char* name;
  DWORD CConsumerAdvOpt::*field;
  DWORD initial;
};

// EnableWRP is not listed, so the registry neither saves nor loads it.
constexpr ConsumerOption kConsumerOptions[] = {
    {"EnableDebugLogging", &CConsumerAdvOpt::EnableDebugLogging, 0},
    {"EnableDHCP", &CConsumerAdvOpt::EnableDHCP, 1},
    {"EnableDNS", &CConsumerAdvOpt::EnableDNS, 1},
};

}  // namespace

void CConsumerAdvOpt::Serialize(CArchive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    // Storing and loading must keep this same order, since the archive holds the values without
    // their names.
    ar << EnableDebugLogging << EnableDHCP << EnableDNS;
  } else {
    ar >> EnableDebugLogging >> EnableDHCP >> EnableDNS;
  }
}

void CConsumerAdvOpt::SaveToRegistry(const std::string& keyPath) const {
  for (const ConsumerOption& option : kConsumerOptions)
    RegSetInt(keyPath.c_str(), option.name, this->*option.field);
}

void CConsumerAdvOpt::LoadFromRegistry(const std::string& keyPath) {
  for (const ConsumerOption& option : kConsumerOptions)
    this->*option.field = RegGetInt(keyPath.c_str(), option.name, option.initial);
}
