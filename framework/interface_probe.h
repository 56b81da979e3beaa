// The two network operations that choosing an interface may need: resolving a host and testing
// whether a local address reaches it. The engine uses the system's; tests give their own.
#pragma once

#include <string>

#include "platform/win_types.h"

// Can a TCP connection from the local address (dotted text) reach the host (host byte order)?
// Decided without traffic when the host is on the local address's classful network (TRUE) or
// exactly one of the two is private (FALSE); otherwise by one connection attempt to host:port
// that waits at most `seconds`: TRUE when it connects, is refused or times out.
BOOL CanReachFromInterface(const std::string& local, DWORD host, DWORD seconds, WORD port);

class CInterfaceProbe {
 public:
  virtual ~CInterfaceProbe() = default;
  // The host's address in host byte order; 0xFFFFFFFF when it cannot be resolved.
  virtual DWORD ResolveHost(const std::string& host) = 0;
  // Whether a connection from the local address to host:port can be made within seconds.
  virtual BOOL CanReachFromInterface(const std::string& local, DWORD host, DWORD seconds,
                                     WORD port) = 0;
};

// The system's probe: resolves dotted addresses only (a name gives 0xFFFFFFFF) and tests
// reachability with a real connection attempt.
class CSystemInterfaceProbe : public CInterfaceProbe {
 public:
  DWORD ResolveHost(const std::string& host) override;
  BOOL CanReachFromInterface(const std::string& local, DWORD host, DWORD seconds,
                             WORD port) override;
};
