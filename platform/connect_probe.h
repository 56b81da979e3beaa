// A reachability test by TCP: can a connection that leaves from one local address reach a host?
// The test opens one socket, bound to the local address, tries to connect without blocking,
// waits a bounded time, and closes the socket with a zero linger so that nothing stays behind.
#pragma once

#include "platform/win_types.h"

// How a probe ended.
enum class ConnectProbeResult {
  Connected,    // the connection was made
  Refused,      // the host answered with a reset: it is reachable
  TimedOut,     // no answer within the time (or the system gave up waiting)
  Unreachable,  // no route from that local address to the host's network
  Failed,       // anything else: no socket, the local address cannot be bound, host unreachable
};

// Tries host:port from localAddress (addresses in host byte order), waiting at most `seconds`
// for the connection to complete. Blocks the caller for at most that long.
ConnectProbeResult ProbeConnectFrom(DWORD localAddress, DWORD hostAddress, WORD port,
                                    DWORD seconds);
