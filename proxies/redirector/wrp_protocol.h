// The numbers of the redirector's control protocol: the message types of the commands the engine
// sends and of the requests the client-side provider (the LSP) sends, the login methods, the
// client information items, the codes of the ERROR command and the error numbers of replies.
// The messages themselves are CBinaryMessage's (net/binary_message.h); their payloads are read
// and written by the value types of wrp_messages.h.
#pragma once

#include "platform/win_types.h"

enum WRPCommand : WORD {
  // The engine's commands; the LSP answers the first three and ACCEPT.
  WRP_COMMAND_VERSION = 0,
  WRP_COMMAND_AUTHENTICATE = 1,
  WRP_COMMAND_CLIENTINFO = 2,
  WRP_COMMAND_LOGGEDIN = 3,
  WRP_COMMAND_ERROR = 5,
  WRP_COMMAND_KEEPALIVE = 6,
  WRP_COMMAND_ACCEPT = 0x104,
  // The LSP's requests, handled once it is logged in.
  WRP_COMMAND_BIND = 0x101,
  WRP_COMMAND_CONNECT = 0x102,
  WRP_COMMAND_LISTEN = 0x103,
  WRP_COMMAND_CLOSESOCKET = 0x105,
  WRP_COMMAND_GETHOSTBYNAME = 0x106,
  WRP_COMMAND_GETHOSTBYADDR = 0x107,
  WRP_COMMAND_GETSOCKOPT = 0x108,
  WRP_COMMAND_SETSOCKOPT = 0x109,
};

// Flags of a message header: bit 0 marks a reply; bit 1, on a CONNECT request, forces the
// connection through the engine.
constexpr WORD kWRPFlagReply = 1;
constexpr WORD kWRPFlagForce = 2;

enum WRPLoginMethod : BYTE {
  kWRPMethodNone = 0,
  kWRPMethodPassword = 1,  // user name and password in clear
  kWRPMethodDigest = 2,    // user name and the MD5 digest of the challenge and the password
};

// The items CLIENTINFO asks for, in the order of its reply's strings.
constexpr BYTE kWRPInfoComputerName = 1;
constexpr BYTE kWRPInfoLogonName = 2;
constexpr BYTE kWRPInfoProgramName = 5;

// ERROR codes and flags: access denied and an unsupported version end the session (flag 1);
// a failed login does not (flag 0).
constexpr DWORD kWRPErrorAccessDenied = 1;
constexpr DWORD kWRPErrorVersion = 2;
constexpr DWORD kWRPErrorLoginFailed = 3;

// Socket types of BIND and CONNECT.
constexpr BYTE kWRPSocketStream = 1;
constexpr BYTE kWRPSocketDatagram = 2;

// The handle that names no socket, and the error of an internal failure in a reply.
constexpr DWORD kWRPNoHandle = 0xFFFFFFFF;
constexpr DWORD kWRPInternalError = 0x8003;

// The longest string a CLIENTINFO or AUTHENTICATE reply may carry, without its NUL.
constexpr size_t kWRPMaxString = 255;
