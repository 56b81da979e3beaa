// The one exception type of the engine's network code. It is made on the heap, thrown as a
// pointer and caught by pointer; the handler that catches it takes it over with
// TakeSocketException, which keeps its code and text and deletes it:
//
//   try { socket.Connect(host, port); }
//   catch (R4SocketException* e) {
//     const SocketError error = TakeSocketException(e);
//     Log("... %s", error.ErrorText.c_str());
//   }
//
// A handler that only passes the failure on leaves the pointer alone (`throw;`). A handler that
// catches std::exception* catches it too.
#pragma once

#include <exception>
#include <string>

struct SocketError;

class R4SocketException : public std::exception {
 public:
  // The code with the text the owner gave it under "ErrorStrings\SocketErrors", else its
  // built-in text (see socket_errors.h). This is where every exception that carries a code
  // without a text of its own gets its text.
  explicit R4SocketException(int code);
  // The code with a text of the caller's, taken as it stands.
  R4SocketException(int code, std::string text);

  const char* what() const noexcept override { return ErrorText.c_str(); }

  // A Winsock error number, a secure-channel code (100-110), or 0 for a failure that has only
  // a text.
  int ErrorCode;
  std::string ErrorText;

 private:
  // Frees the exception; only TakeSocketException does, so that each is freed once.
  void Delete() { delete this; }
  friend SocketError TakeSocketException(R4SocketException* e);
};

// What a handler keeps of a caught exception once it has taken it over.
struct SocketError {
  int ErrorCode = 0;
  std::string ErrorText;
};

// Takes over a caught exception: returns its code and text and deletes it. The handler's first
// use of the pointer it caught, and its last.
SocketError TakeSocketException(R4SocketException* e);

// Throws a new exception with the code and its text.
[[noreturn]] void ThrowSocketException(int code);
[[noreturn]] void ThrowSocketException(int code, std::string text);
// Throws the calling thread's last socket error (WSAGetLastError).
[[noreturn]] void ThrowLastSocketError();
// A host name that cannot be resolved: sets the socket error to WSAEINVAL (10022) and throws that
// code with the "HostnameLookupFailed" text filled with the name.
[[noreturn]] void ThrowHostLookupFailed(const std::string& host);
