/*
 * Holds one typed value whose DataType says which of four members counts, and compares, persists
 * and reloads it. Each setter stamps DataType and writes only its own member, so the other members
 * keep what they held before. The comparisons first require both sides to share a kind no higher
 * than KindDouble, then compare that kind's member. Serialize and the registry pair carry all five
 * members whatever DataType is.
 */
#include "access/kv_data_object.h"

#include "access/request_variable.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CKVDataObject, CObject, 1)

namespace {

// Both values hold a number or a text of the same type, so that they can be compared.
bool SameBasicType(const CKVDataObject& a, const CKVDataObject& b) {
  // Kinds above KindDouble never compare, even with each other: two values that both carry such a
  // kind still answer FALSE.
  return a.DataType == b.DataType && a.DataType <= KindDouble;
}

}  // namespace

void CKVDataObject::SetInt(LONG value) {
  DataType = KindSigned;
  nData = value;
}

void CKVDataObject::SetDWORD(DWORD value) {
  DataType = KindUnsigned;
  dwData = value;
}

void CKVDataObject::SetString(const std::string& text) {
  DataType = KindText;
  strData = text;
}

void CKVDataObject::SetDouble(double value) {
  DataType = KindDouble;
  dData = value;
}

BOOL CKVDataObject::Equals(const CKVDataObject& other) const {
  if (!SameBasicType(*this, other)) return FALSE;
  switch (DataType) {
    case KindSigned: return nData == other.nData;
    case KindUnsigned: return dwData == other.dwData;
    // Equality ignores case but GreaterThan does not, so "abc" equals "ABC" here while "abc" is
    // greater than "ABC" there ('a' is above 'A').
    case KindText: return TextEqualsNoCase(strData, other.strData);
    default: return dData == other.dData;
  }
}

BOOL CKVDataObject::EqualsString(const std::string& text) const {
  // Reads strData even when DataType is numeric, so a value set only by SetInt answers with
  // whatever text it held, empty for a fresh object.
  return TextEqualsNoCase(strData, text);
}

BOOL CKVDataObject::GreaterThan(const CKVDataObject& other) const {
  if (!SameBasicType(*this, other)) return FALSE;
  switch (DataType) {
    case KindSigned: return nData > other.nData;
    case KindUnsigned: return dwData > other.dwData;
    // Byte order: UTF-8 texts then order by code point, character by character.
    case KindText: return strData.compare(other.strData) > 0;
    default: return dData > other.dData;
  }
}

// Swapping the sides reuses GreaterThan's kind check, so values of mismatched kinds are neither
// less nor greater.
BOOL CKVDataObject::LessThan(const CKVDataObject& other) const { return other.GreaterThan(*this); }

void CKVDataObject::Serialize(CArchive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    // The read below must take the fields in this same order; DataType does not choose which
    // members follow, all of them are written.
    ar << DataType << dwData << nData << dData << strData;
  } else {
    ar >> DataType >> dwData >> nData >> dData >> strData;
  }
}

void CKVDataObject::SaveToRegistry(const std::string& keyPath) const {
  const char* key = keyPath.c_str();
  RegSetInt(key, "DataType", DataType);
  RegSetInt(key, "dwData", dwData);
  // nData is stored as its DWORD bit pattern: -1 goes out as 0xFFFFFFFF and the cast back in
  // LoadFromRegistry gives -1 again.
  RegSetInt(key, "nData", static_cast<DWORD>(nData));
  RegSetDouble(key, "dData", dData);
  RegSetString(key, "strData", strData.c_str());
}

void CKVDataObject::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  DataType = RegGetInt(key, "DataType", 0);
  dwData = RegGetInt(key, "dwData", 0);
  nData = static_cast<LONG>(RegGetInt(key, "nData", 0));
  dData = RegGetDouble(key, "dData", 0.0);
  strData = RegGetString(key, "strData", "");
}
