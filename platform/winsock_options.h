// Socket options named by their Winsock numbers (level, option and value bytes as a Windows
// program passes them to setsockopt and getsockopt), carried out on the system's sockets. One
// table maps each known option to the system's own with the way its value is converted; an
// option that is not in the table is refused (WSAENOPROTOOPT), never passed on. Values are in
// the byte order of the Windows side (little-endian): BOOLs and counts are 32-bit words, a
// linger value is two 16-bit words (on, seconds), time-outs are milliseconds.
#pragma once

#include <cstddef>

#include "platform/socket_api.h"

constexpr DWORD kWinsockLevelSocket = 0xFFFF;  // SOL_SOCKET
constexpr DWORD kWinsockLevelTCP = 6;          // IPPROTO_TCP

// The largest option value either call takes or gives.
constexpr size_t kWinsockOptionValueMax = 256;

// Sets the option from length value bytes. SOCKET_ERROR with WSAENOPROTOOPT for an option not
// in the table or one that can only be read, WSAEINVAL (or WSAEFAULT for a value shorter than
// the option needs) for a value of the wrong length, or the system's error.
int SocketSetWinsockOption(SOCKET s, SocketTag tag, DWORD level, DWORD option, const BYTE* value,
                           size_t length);
// Reads the option into value (room for kWinsockOptionValueMax bytes); *length gets the bytes
// written. Fails as SocketSetWinsockOption does.
int SocketGetWinsockOption(SOCKET s, SocketTag tag, DWORD level, DWORD option, BYTE* value,
                           size_t* length);
