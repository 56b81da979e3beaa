// Fuzzes the DHCP server's reading of a client message: the fixed fields and every option, and
// the MAC address text made from chaddr. No input may be read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netsvc/dhcp/dhcp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  CDHCPMessage message;
  if (!message.Parse(data, size)) return 0;
  if (message.MACAddressText().size() > 2 * dhcp_layout::kCHAddrSize) std::abort();
  if (message.HostName.size() > 255 || message.ParameterRequestList.size() > 255) std::abort();
  return 0;
}
