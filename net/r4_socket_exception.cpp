/*
 * Makes the heap exceptions for socket failures: each Throw function allocates a new one, and
 * TakeSocketException copies out its code and text and then frees it.
 */
#include "net/r4_socket_exception.h"

#include <utility>

#include "net/socket_errors.h"
#include "platform/socket_error_codes.h"

R4SocketException::R4SocketException(int code)
    : ErrorCode(code), ErrorText(GetSocketErrorText(code)) {}

R4SocketException::R4SocketException(int code, std::string text)
    : ErrorCode(code), ErrorText(std::move(text)) {}

SocketError TakeSocketException(R4SocketException* e) {
  // The text is moved out before Delete frees the object.
  SocketError error{e->ErrorCode, std::move(e->ErrorText)};
  e->Delete();
  return error;
}

void ThrowSocketException(int code) { throw new R4SocketException(code); }

void ThrowSocketException(int code, std::string text) {
  throw new R4SocketException(code, std::move(text));
}

void ThrowLastSocketError() { ThrowSocketException(WSAGetLastError()); }

void ThrowHostLookupFailed(const std::string& host) {
  std::string text = GetHostnameLookupFailedText(host);
  // Sets the last error as well, so WSAGetLastError matches the thrown code.
  WSASetLastError(WSAEINVAL);
  ThrowSocketException(WSAEINVAL, std::move(text));
}
