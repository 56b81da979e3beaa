// The payloads of the redirector's control messages as values, read from an assembled
// CBinaryMessage and written into its outgoing half; no sockets here. All numbers big-endian,
// addresses IPv4 in 32 bits (host order once read), ports in 16 bits, strings NUL-terminated.
//
// Each Read answers false when the payload ended before the fields it needs (the request is then
// answered with WSAEINVAL, never carried out on zeros). Each Write answers false only when the
// message would pass 512 bytes, which none of these can.
#pragma once

#include <string>
#include <vector>

#include "net/binary_message.h"
#include "platform/win_types.h"

// Commands of the engine. VERSION: 1, 0. AUTHENTICATE: method 2, 1, challenge; or method 1, 1.
// CLIENTINFO: 3 items, 1, 2, 5. ERROR: code, flag. LOGGEDIN and KEEPALIVE carry nothing.
bool WriteVersionCommand(CBinaryMessage& out);
bool WriteAuthenticateCommand(CBinaryMessage& out, BYTE method, const std::string& challenge);
bool WriteClientInfoCommand(CBinaryMessage& out);
bool WriteErrorCommand(CBinaryMessage& out, DWORD code, BYTE flag);

// The LSP's reply to VERSION: its version and the login methods it offers.
struct CWRPVersionReply {
  BYTE Major = 0;
  BYTE Minor = 0;
  std::vector<BYTE> Methods;
  bool Read(CBinaryMessage& in);
  bool Offers(BYTE method) const;
};

// The LSP's reply to CLIENTINFO. A string of more than 255 characters is not taken: it and
// every later string of the reply stay empty.
struct CWRPClientInfoReply {
  std::string ComputerName;
  std::string LogonName;
  std::string ProgramName;
  bool Read(CBinaryMessage& in);
};

// The LSP's reply to AUTHENTICATE: method, user name, and password (method 1) or digest
// (method 2); strings as in CLIENTINFO.
struct CWRPAuthenticateReply {
  BYTE Method = 0;
  std::string UserName;
  std::string Secret;
  bool Read(CBinaryMessage& in);
};

// BIND: socket type, the LSP's endpoint for the socket, the local address and port to bind.
struct CWRPBindArgs {
  BYTE SocketType = 0;
  DWORD LSPAddress = 0;
  WORD LSPPort = 0;
  DWORD BindAddress = 0;
  WORD BindPort = 0;
  bool Read(CBinaryMessage& in);
};

// CONNECT: socket type, handle (kWRPNoHandle: none), the LSP's endpoint, the destination.
struct CWRPConnectArgs {
  BYTE SocketType = 0;
  DWORD Handle = 0;
  DWORD LSPAddress = 0;
  WORD LSPPort = 0;
  DWORD DestinationAddress = 0;
  WORD DestinationPort = 0;
  bool Read(CBinaryMessage& in);
};

// LISTEN: handle and backlog. CLOSESOCKET: handle alone (Backlog stays 0).
struct CWRPHandleArgs {
  DWORD Handle = 0;
  BYTE Backlog = 0;
  bool Read(CBinaryMessage& in, bool withBacklog);
};

// GETSOCKOPT (no value) and SETSOCKOPT (value length and bytes). A SETSOCKOPT whose length runs
// past the message, or past 256 bytes, is not read.
struct CWRPSocketOptionArgs {
  DWORD Handle = 0;
  DWORD Level = 0;
  DWORD Option = 0;
  std::vector<BYTE> Value;
  bool Read(CBinaryMessage& in, bool withValue);
};

// The reply of BIND and CONNECT: error, handle, two endpoints (their meaning by request).
struct CWRPSocketReply {
  DWORD Error = 0;
  DWORD Handle = 0;
  DWORD Address1 = 0;
  WORD Port1 = 0;
  DWORD Address2 = 0;
  WORD Port2 = 0;
  bool Write(CBinaryMessage& out) const;
};

// The ACCEPT command: the accepted connection's handle, the engine's endpoint from which it will
// connect to the LSP, the accepted connection's peer and local endpoints.
struct CWRPAcceptCommand {
  DWORD Handle = 0;
  DWORD EngineAddress = 0;
  WORD EnginePort = 0;
  DWORD PeerAddress = 0;
  WORD PeerPort = 0;
  DWORD LocalAddress = 0;
  WORD LocalPort = 0;
  bool Write(CBinaryMessage& out) const;
};

// The header of a UDP relay datagram (10 bytes, then the data): handle, address, port. From the
// LSP the handle's four bytes are taken as they come (little-endian); towards it the handle is
// big-endian. Address and port are in network order both ways.
struct CWRPRelayHeader {
  static constexpr size_t kSize = 10;
  DWORD Handle = 0;
  DWORD Address = 0;  // host order
  WORD Port = 0;
  // False for a datagram shorter than the header.
  bool ReadFromLSP(const BYTE* data, size_t length);
  void WriteToLSP(BYTE* data) const;
};
