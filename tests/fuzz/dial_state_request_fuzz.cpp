// Fuzzes the dial-up state monitor's reading of a datagram as a hang-up request, and the
// refusal and state message built from what it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/dial_state_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string entry;
  WORD id = 0;
  if (!ParseHangUpRequest(data, size, entry, id)) return 0;
  CBinaryMessage out;
  BuildHangUpRefusal(out, id);
  BuildDialStateMessage(out, 0x2000, 629, entry, entry, 1);
  return 0;
}
