// ICMP echo ("ping"), the engine's probe of whether an address answers. It is offered the way the
// engine expects an echo library: loaded at run time, with three entry points, and absent when
// this process may open neither an ICMP ping socket (SOCK_DGRAM) nor a raw ICMP socket. Without
// it the engine's probes all answer no.
#pragma once

#include "platform/win_types.h"

// What an echo request is sent with.
struct IcmpEchoOptions {
  BYTE Ttl = 0;    // time-to-live of the request
  BYTE Tos = 0;    // type of service
  BYTE Flags = 0;  // none are used
};

// One reply, as IcmpSendEcho writes it into the caller's reply buffer.
struct IcmpEchoReply {
  DWORD Address = 0;        // who answered, network byte order
  DWORD Status = 0;         // kIcmpStatusSuccess for an echo reply
  DWORD RoundTripTime = 0;  // milliseconds
};

constexpr DWORD kIcmpStatusSuccess = 0;
constexpr DWORD kIcmpStatusTimedOut = 11010;
constexpr DWORD kIcmpStatusGeneralFailure = 11050;

// A handle of the echo library: one open ICMP socket.
struct IcmpHandleObject;
using ICMP_HANDLE = IcmpHandleObject*;

// The echo library's entry points; all three are set by a successful load.
struct IcmpLibrary {
  // A handle to send echoes with, or nullptr when no ICMP socket could be opened.
  ICMP_HANDLE (*IcmpCreateFile)() = nullptr;
  BOOL (*IcmpCloseHandle)(ICMP_HANDLE handle) = nullptr;
  // Sends one echo request with size bytes of data to the destination (network byte order) and
  // waits up to timeoutMs for its reply. Returns the number of replies written to replyBuffer
  // (1 or 0); replySize must hold one IcmpEchoReply.
  DWORD (*IcmpSendEcho)(ICMP_HANDLE handle, DWORD destination, const void* data, WORD size,
                        const IcmpEchoOptions* options, void* replyBuffer, DWORD replySize,
                        DWORD timeoutMs) = nullptr;
};

// Fills in the entry points when this process may send echoes (a ping socket or a raw socket
// can be opened); FALSE, leaving the library as it was, when it may not.
BOOL LoadIcmpLibrary(IcmpLibrary* library);

// An IPv4 address in host byte order as the echo library takes it (network byte order).
DWORD IcmpAddressFromHostOrder(DWORD address);
