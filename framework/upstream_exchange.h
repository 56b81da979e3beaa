// The two exchanges by which a two-ended session opens its server end through an upstream
// proxy: a SOCKS 4 connect request and an HTTP CONNECT tunnel. Each runs on a socket that is
// already connected to the upstream server and blocks the calling thread until the upstream
// has answered; a refusal, a reply that is short or malformed, or a socket failure is thrown as
// an R4SocketException* whose text is the owner's from "ErrorStrings" (or its default).
#pragma once

#include <string>

#include "platform/win_types.h"

class R4Socket;

// The longest user id a SOCKS 4 request carries; a longer one is cut.
constexpr size_t kMaxSOCKS4UserId = 80;

// Whether host may be written into a request: not empty, and without CR, LF or any other
// control byte.
bool IsValidRequestHost(const std::string& host);
// Throws code 10022 with a clear text when the host fails IsValidRequestHost.
void CheckRequestHost(const std::string& host);

// The SOCKS 4 connect request for the address (host order) and port: version 4, command 1,
// port and address in network order, the user id cut to 80 bytes, a zero byte.
std::string BuildSOCKS4Request(DWORD address, UINT port, const std::string& userId);

// Asks the SOCKS 4 server on socket to connect to host:port. The host is a dotted address or a
// name looked up here; the reply must be 8 bytes with result code 90.
void SOCKS4Connect(R4Socket& socket, const std::string& host, UINT port,
                   const std::string& userId);

// Asks the HTTP proxy on socket for a tunnel to host:port. The status line must be that of an
// HTTP/1.0 or HTTP/1.1 200 reply; the reply's header lines are read to their blank line, so
// that nothing of them reaches the tunnel.
void HTTPConnectTunnel(R4Socket& socket, const std::string& host, UINT port);
