// CKVDataObject: one typed value, a fact that a session or a cache entry answers or the value a
// request criterion compares it with. DataType says which member holds the value (0 signed,
// 1 unsigned, 2 text, 3 double); a criterion's value may also carry the variable kinds 4, 6
// and 8 (see VariableKind). Every member is present whatever the type.
//
// Serialized form: DataType, dwData, nData (32-bit), dData (8 bytes), strData (text).
// Registry form: DWORDs "DataType", "dwData", "nData", 8-byte binary "dData", string "strData".
#pragma once

#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

class CKVDataObject : public CObject {
  DECLARE_SERIAL(CKVDataObject)

 public:
  CKVDataObject() = default;
  CKVDataObject(const CKVDataObject&) = default;
  CKVDataObject& operator=(const CKVDataObject&) = default;

  // Each setter changes only DataType and its own member.
  void SetInt(LONG value);  // DataType 0; also yes/no values
  void SetDWORD(DWORD value);  // DataType 1
  void SetString(const std::string& text);  // DataType 2
  void SetDouble(double value);  // DataType 3

  // FALSE unless both have the same DataType 0 to 3; then the member of that type compares
  // equal (texts without regard to case).
  BOOL Equals(const CKVDataObject& other) const;
  // strData equals the text without regard to case, whatever DataType is.
  BOOL EqualsString(const std::string& text) const;
  // FALSE unless both have the same DataType 0 to 3; then this > other (or <): numbers by
  // value, texts by byte order with case.
  BOOL GreaterThan(const CKVDataObject& other) const;
  BOOL LessThan(const CKVDataObject& other) const;

  // A stream that ends inside the value fails the read (the archive's exception passes on).
  void Serialize(CArchive& ar) override;
  // The five values under the subkey keyPath of the product key.
  void SaveToRegistry(const std::string& keyPath) const;
  // Missing values give 0, 0, 0, 0.0 and an empty text.
  void LoadFromRegistry(const std::string& keyPath);

  DWORD DataType = 0;
  DWORD dwData = 0;
  LONG nData = 0;
  double dData = 0.0;
  std::string strData;
};

