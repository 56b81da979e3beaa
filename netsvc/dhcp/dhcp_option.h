// CDHCPOption: one raw DHCP option as it goes on the wire: a code, a length and up to 255 value
// bytes. The engine never interprets the value; it stores and sends the bytes as configured.
//
// Registry form: DWORDs "Option" and "OptionLength", binary "OptionData" (OptionLength bytes).
// Serialized form: Option (BYTE), OptionLength (BYTE), then each value byte as a WORD.
#pragma once

#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

class CDHCPOption : public CObject {
  DECLARE_SERIAL(CDHCPOption)

 public:
  static constexpr size_t kMaxData = 255;

  CDHCPOption() = default;
  // Copies length bytes of data.
  CDHCPOption(BYTE code, BYTE length, const void* data);
  CDHCPOption(const CDHCPOption& other) { *this = other; }
  CDHCPOption& operator=(const CDHCPOption& other);

  void SaveToRegistry(const std::string& keyPath) const;
  // Missing numbers read as 0 (the low 8 bits are kept); missing data leaves the bytes as they are.
  void LoadFromRegistry(const std::string& keyPath);
  void Serialize(CArchive& ar) override;

  BYTE Option = 0;
  BYTE OptionLength = 0;
  BYTE OptionData[kMaxData] = {};
};
