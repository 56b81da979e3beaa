// Fuzzes the Telnet proxy's command mode: option negotiation and the line editor fed byte by
// byte, each completed line read as a destination.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proxies/telnet/telnet_command_input.h"
#include "proxies/telnet/telnet_destination.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CTelnetCommandInput input;
  std::string reply;
  for (size_t i = 0; i < size; ++i) {
    if (input.Feed(data[i], reply)) (void)ParseTelnetDestination(input.TakeLine());
    if (reply.size() > 65536) reply.clear();
  }
  (void)input.ReplayBytes();
  return 0;
}
