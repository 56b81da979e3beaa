// CDHCPPacketWriter: writes the options of one reply into a message buffer that holds the
// request's fixed part. Options go into the options field (offsets 240 to 547 with its end
// byte); when one does not fit, option 52 (overload) with value 1 moves the rest into `file`,
// and with value 3 on into `sname`; an option that fits nowhere is left out. Only the first
// option of each code is written.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "netsvc/dhcp/dhcp_message.h"
#include "netsvc/dhcp/dhcp_option.h"

class CDHCPPacketWriter {
 public:
  // The address fields of SetAddress and GetAddressText.
  enum AddressField { kCIAddr = 0, kYIAddr = 1, kSIAddr = 2, kGIAddr = 3 };

  // pMessage holds at least dhcp_layout::kReplySize bytes.
  explicit CDHCPPacketWriter(BYTE* pMessage);

  // Zeros the current area and puts the end byte at its start.
  void ClearOptions();
  void SetAddress(const std::string& dotted, AddressField field);
  std::string GetAddressText(AddressField field) const;
  void AddOption(BYTE code, BYTE length, const void* value);
  // Nothing for nullptr.
  void AddOption(const CDHCPOption* pOption);
  void AddDWORDOption(BYTE code, DWORD value);

  // The bytes of the reply: through the end byte of the options field, and at least 300.
  size_t GetReplyLength() const;

 private:
  enum OverloadState { kOptionsField = 0, kFileField = 1, kSNameField = 2 };
  // Starts writing into a zeroed area of that size at that offset.
  void MoveTo(size_t offset, size_t size, OverloadState state);

  BYTE* Message;
  OverloadState Overload = kOptionsField;
  size_t WriteOffset = dhcp_layout::kOptions;
  size_t OverloadValueOffset = 0;  // 0: no option 52 placed yet
  size_t SpaceLeft = dhcp_layout::kReplySize - dhcp_layout::kOptions - 1;
  size_t OptionsFieldEnd = dhcp_layout::kOptions + 1;  // past the options field's end byte
  std::set<BYTE> WrittenCodes;
};
