/*
 * Copies one raw option and stores it in the registry or an archive. Each stored form carries only
 * the code, the length and the first OptionLength value bytes, while the object in memory keeps
 * all 255.
 */
#include "netsvc/dhcp/dhcp_option.h"

#include <cstring>

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CDHCPOption, CObject, 1)

CDHCPOption::CDHCPOption(BYTE code, BYTE length, const void* data)
    : Option(code), OptionLength(length) {
  if (length > 0) std::memcpy(OptionData, data, length);
}

CDHCPOption& CDHCPOption::operator=(const CDHCPOption& other) {
  Option = other.Option;
  OptionLength = other.OptionLength;
  // The whole buffer is copied, so bytes past OptionLength come along too.
  std::memcpy(OptionData, other.OptionData, sizeof OptionData);
  return *this;
}

void CDHCPOption::SaveToRegistry(const std::string& keyPath) const {
  const char* key = keyPath.c_str();
  RegSetInt(key, "Option", Option);
  RegSetInt(key, "OptionLength", OptionLength);
  // Only the used bytes are written; LoadFromRegistry reads back that many once it has read the
  // length.
  RegSetBinary(key, "OptionData", OptionData, OptionLength);
}

void CDHCPOption::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  Option = static_cast<BYTE>(RegGetInt(key, "Option", 0));
  OptionLength = static_cast<BYTE>(RegGetInt(key, "OptionLength", 0));
  RegGetBinary(key, "OptionData", OptionData, OptionLength);
}

void CDHCPOption::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << Option << OptionLength;
    // Each byte is widened to a WORD; loading keeps only its low 8 bits.
    for (size_t i = 0; i < OptionLength; ++i) ar << static_cast<WORD>(OptionData[i]);
    return;
  }
  BYTE code = 0;
  BYTE length = 0;
  ar >> code >> length;
  BYTE data[kMaxData] = {};
  for (size_t i = 0; i < length; ++i) {
    WORD value = 0;
    ar >> value;
    data[i] = static_cast<BYTE>(value);
  }
  // Taken only once the whole option was read.
  Option = code;
  OptionLength = length;
  std::memcpy(OptionData, data, length);
}
