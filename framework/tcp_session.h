// CTCPSession: the session of one accepted TCP connection, with a thread of its own. The
// service's accept callback creates it with the accepted handle and starts it; the thread then
// attaches the connection, joins the client's machine record, checks the service's right,
// switches the client end's notifications on and runs the protocol's handlers until the session
// ends. An end decided in another thread (time-out, console) shuts the client end down at once,
// so that a handler blocked on it returns, and posts the quit message to the session's thread.
//
// The object deletes itself when its thread ends.
#pragma once

#include <string>

#include "framework/session.h"
#include "net/r4_socket.h"

class CTCPSession : public CSession {
  DECLARE_SERIAL(CTCPSession)

 public:
  CTCPSession();
  explicit CTCPSession(SOCKET accepted);

  // Arms the deadline and creates the session's thread. When the thread cannot be created the
  // accepted connection is closed and the session deletes itself: it must not be used after
  // Start returns in either case.
  void Start() override;

  // In the session's thread: attach, join the machine, write the created lines, check the right
  // (skipping its filters), enable FD_READ | FD_CLOSE, then the protocol's Initialize.
  BOOL InitInstance() override;
  // Pumps the thread's messages until the quit message; a handler's exception ends the session
  // (reason 1). Returns ExitInstance's result.
  int Run() override;
  // Runs Cleanup (its exceptions ignored); the thread's exit code is 0.
  int ExitInstance() override;
  // Sends WM_SOCKET_READ to OnRead and WM_SOCKET_CLOSE to OnClose (WM_SOCKET_ACCEPT to OnAccept
  // for the classes that use it); other messages are ignored.
  void OnThreadMessage(const MSG& msg) override;

  // Closes the client end, writes the end lines and posts the quit message with the reason.
  void OnEnd(DWORD reason) override;
  // Whether the address is the local address of the client end (false while not connected).
  BOOL IsOwnAddress(const std::string& address) override;

  DWORD GetClientBytesSent() override { return m_ClientSocket.BytesSent; }
  DWORD GetClientBytesReceived() override { return m_ClientSocket.BytesReceived; }
  DWORD GetClientBytes() override { return GetClientBytesSent() + GetClientBytesReceived(); }
  DWORD GetTotalBytes() override { return GetClientBytes(); }

  // The protocol's handlers, each with its message's wParam and lParam; empty here.
  virtual void OnAccept(WPARAM, LPARAM) {}
  virtual void OnRead(WPARAM, LPARAM) {}
  virtual void OnSend(WPARAM, LPARAM) {}
  virtual void OnClose(WPARAM, LPARAM) {}

  SOCKET m_ClientSocketHandle = INVALID_SOCKET;
  R4Socket m_ClientSocket;
  std::string m_ClientLocalAddress;

 protected:
  // Closes the socket, or shuts it down when another thread owns it; failures are swallowed.
  static void CloseQuietly(R4Socket& socket);

  // Sends the text to the client; a failure is ignored, since the client's close follows as a
  // notification of its own.
  void SendToClient(const std::string& text);
  // Sends the greeting that opens a protocol; a failure ends the session (reason 1).
  void SendGreeting(const std::string& text);

  // What a failure that RunGuarded caught leads to: the session ends (reason 1), or it goes on.
  enum class AfterFailure { kTerminate, kIgnore };
  // Runs one step of a protocol handler. A socket failure thrown out of it ends the session
  // (reason 1) with the line "Caught socket exception in <where> <error> - terminating",
  // anything else with "Caught unknown exception in <where> - terminating". With kIgnore the
  // lines end in "- ignoring" and the session goes on.
  template <typename Step>
  void RunGuarded(const char* where, Step step, AfterFailure after = AfterFailure::kTerminate);
  // The line of a socket failure with its text, or of any other failure, in the named step;
  // then the session ends (reason 1).
  void EndAfterSocketError(const char* where, const std::string& text);
  void EndAfterUnknownError(const char* where);

 private:
  // Logs the error line of a failure in the named step, then ends the session with reason 1.
  void FailWith(const std::string& text);
  // Logs the error line of a failure in the named step that the session goes on after.
  void IgnoreSocketError(const char* where, const std::string& text);
  void IgnoreUnknownError(const char* where);
};

template <typename Step>
void CTCPSession::RunGuarded(const char* where, Step step, AfterFailure after) {
  const bool ignore = after == AfterFailure::kIgnore;
  try {
    step();
  } catch (R4SocketException* e) {
    const std::string text = TakeSocketException(e).ErrorText;
    ignore ? IgnoreSocketError(where, text) : EndAfterSocketError(where, text);
  } catch (...) {
    ignore ? IgnoreUnknownError(where) : EndAfterUnknownError(where);
  }
}
