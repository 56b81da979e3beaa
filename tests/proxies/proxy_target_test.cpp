// Which destinations of the proxies lead back into the engine: 0.0.0.0/8 always (0.0.0.0 is
// this machine's loopback); the loopback network and the address the client came in on only
// for a client on another machine
// (a client on this machine reaches them anyway); an unresolved name or an address elsewhere
// never. The engine's own listeners are refused to every client, end to end in the FTP, POP3
// and Telnet tests.
#include <gtest/gtest.h>

#include "engine/engine_interface.h"
#include "net/ipv4_helpers.h"
#include "proxies/proxy_target.h"

namespace {

TEST(ProxyTarget, LoopbackAndTheEnginesAddressAreRefusedToClientsOnOtherMachines) {
  constexpr char kLocalClient[] = "127.0.0.1";
  constexpr char kRemoteClient[] = "203.0.113.7";
  constexpr char kEngineAddress[] = "192.0.2.1";  // where the client came in
  struct Case {
    const char* destination;  // nullptr: a name that did not resolve
    const char* client;
    bool refused;
  };
  const Case cases[] = {
      {"0.0.0.0", kLocalClient, true},
      {"0.0.0.0", kRemoteClient, true},
      {"0.1.2.3", kLocalClient, true},
      {"0.1.2.3", kRemoteClient, true},
      {"0.255.255.255", kRemoteClient, true},
      {"1.0.0.0", kRemoteClient, false},
      {nullptr, kRemoteClient, false},
      {"127.0.0.1", kLocalClient, false},
      {"127.0.0.1", kRemoteClient, true},
      {"127.5.6.7", kRemoteClient, true},
      {kEngineAddress, kRemoteClient, true},
      {kEngineAddress, kEngineAddress, false},
      {"198.51.100.20", kRemoteClient, false},
      {"198.51.100.20", kLocalClient, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.destination ? c.destination : "(unresolved)") + " from " +
                 c.client);
    const DWORD address =
        c.destination == nullptr ? kUnresolvedAddress : ParseDottedAddress(c.destination);
    EXPECT_EQ(c.refused, TargetLeadsToEngine(address, 9, c.client, kEngineAddress));
  }
}

}  // namespace
