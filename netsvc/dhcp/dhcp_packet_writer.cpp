/*
 * Fills in a reply's options in order. Each AddOption writes code, length and value at WriteOffset
 * and puts the end byte after them, and SpaceLeft counts the bytes still free before that end
 * byte. OptionsFieldEnd follows only the options field's end byte, and GetReplyLength uses it.
 * file and sname lie before offset 240, so options moved there stay inside the reply.
 */
#include "netsvc/dhcp/dhcp_packet_writer.h"

#include <cstring>

#include "net/ipv4_helpers.h"

namespace {

constexpr size_t kAddressOffsets[] = {dhcp_layout::kCIAddr, dhcp_layout::kYIAddr,
                                      dhcp_layout::kSIAddr, dhcp_layout::kGIAddr};
// Option 52's three bytes, which must still fit when an option leaves the options field.
constexpr size_t kOverloadOptionSize = 3;
constexpr BYTE kOverloadFile = 1;
constexpr BYTE kOverloadBoth = 3;

}  // namespace

CDHCPPacketWriter::CDHCPPacketWriter(BYTE* pMessage) : Message(pMessage) {}

void CDHCPPacketWriter::ClearOptions() {
  // SpaceLeft + 1 also covers the end byte's slot: at the start, 307 + 1 bytes from offset 240 run
  // to 547.
  std::memset(Message + WriteOffset, 0, SpaceLeft + 1);
  Message[WriteOffset] = DHCPOPT_END;
  if (Overload == kOptionsField) OptionsFieldEnd = WriteOffset + 1;
}

void CDHCPPacketWriter::SetAddress(const std::string& dotted, AddressField field) {
  WriteNetworkDWORD(Message + kAddressOffsets[field], ParseDottedAddress(dotted));
}

std::string CDHCPPacketWriter::GetAddressText(AddressField field) const {
  std::string text;
  FormatDottedAddress(ReadNetworkDWORD(Message + kAddressOffsets[field]), text);
  return text;
}

void CDHCPPacketWriter::MoveTo(size_t offset, size_t size, OverloadState state) {
  WriteOffset = offset;
  SpaceLeft = size - 1;
  Overload = state;
  ClearOptions();
}

void CDHCPPacketWriter::AddOption(BYTE code, BYTE length, const void* value) {
  // The code is recorded before the fit check, so a code left out once is not tried again.
  if (!WrittenCodes.insert(code).second) return;
  const size_t needed = static_cast<size_t>(length) + 2;
  // Every option written to the options field leaves three bytes free, so option 52 and its end
  // byte always fit when the overload is needed. Example: with 10 bytes left, a 6-byte value needs
  // 8, and 8 + 3 > 10 sends it to file.
  if (Overload == kOptionsField && needed + kOverloadOptionSize > SpaceLeft) {
    BYTE* p = Message + WriteOffset;
    p[0] = DHCPOPT_OPTIONOVERLOAD;
    p[1] = 1;
    p[2] = kOverloadFile;
    p[3] = DHCPOPT_END;
    // The value byte of option 52, raised to 3 later if sname is used as well.
    OverloadValueOffset = WriteOffset + 2;
    OptionsFieldEnd = WriteOffset + kOverloadOptionSize + 1;
    MoveTo(dhcp_layout::kFile, dhcp_layout::kFileSize, kFileField);
  }
  if (Overload == kFileField && needed > SpaceLeft) {
    Message[OverloadValueOffset] = kOverloadBoth;
    MoveTo(dhcp_layout::kSName, dhcp_layout::kSNameSize, kSNameField);
  }
  if (needed > SpaceLeft) return;  // fits nowhere: left out
  BYTE* p = Message + WriteOffset;
  p[0] = code;
  p[1] = length;
  if (length > 0) std::memcpy(p + 2, value, length);
  WriteOffset += needed;
  SpaceLeft -= needed;
  Message[WriteOffset] = DHCPOPT_END;
  if (Overload == kOptionsField) OptionsFieldEnd = WriteOffset + 1;
}

void CDHCPPacketWriter::AddOption(const CDHCPOption* pOption) {
  if (pOption != nullptr) AddOption(pOption->Option, pOption->OptionLength, pOption->OptionData);
}

void CDHCPPacketWriter::AddDWORDOption(BYTE code, DWORD value) {
  BYTE bytes[4];
  WriteNetworkDWORD(bytes, value);
  AddOption(code, sizeof bytes, bytes);
}

size_t CDHCPPacketWriter::GetReplyLength() const {
  return OptionsFieldEnd > dhcp_layout::kMinReplySize ? OptionsFieldEnd : dhcp_layout::kMinReplySize;
}
