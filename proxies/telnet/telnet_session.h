// CTelnetSession: the session of the Telnet proxy, one object and one thread per client
// connection. Until a destination is connected the session itself talks Telnet with the
// client: it negotiates echo and suppress-go-ahead, optionally asks for a login of the
// engine's user database, shows its prompt, edits and echoes the typed line, and takes the
// line as a destination ("host", "host:port", "host port"; QUIT or EXIT ends the session).
// Once connected it relays bytes both ways; towards a port other than 23 the client's NUL
// bytes become LF, so that a Telnet client's CR NUL reaches a line-based service as CR LF.
#pragma once

#include <string>

#include "framework/two_end_tcp_session.h"
#include "proxies/telnet/telnet_command_input.h"

// What the next completed line is.
enum TelnetLineState : DWORD {
  kTelnetLineLogin = 0,
  kTelnetLinePassword = 1,
  kTelnetLineCommand = 2,
};

class CTelnetSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CTelnetSession)

 public:
  CTelnetSession();
  CTelnetSession(SOCKET accepted, const std::string& prompt, BOOL enableLogin);

  // 1 while the session can still log in, so that the right check at the start lets through
  // a session whose user is not known yet.
  DWORD GetLoginLevel() override { return m_EnableLogin ? 1 : 0; }
  void SendAccessDenied() override;
  void Initialize() override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  void ProcessConnectRequest(const std::string& line);

  BOOL m_Relaying = FALSE;
  std::string m_Prompt = "Korvane>";
  BOOL m_EnableLogin = TRUE;
  DWORD m_LineState = kTelnetLineCommand;
  std::string m_TypedUser;

 private:
  bool Ended() const { return m_TerminateCount.load() != 0; }
  void Send(const std::string& text);
  // The prompt, only while the echo is on.
  void SendPrompt();
  void OnCommandBytes(const BYTE* bytes, int count);
  void OnLine(const std::string& line);
  void CheckLogin(const std::string& password);
  // Client bytes for the destination; NUL becomes LF unless it is a Telnet port.
  void SendToServer(const BYTE* bytes, int count);
  void RelayClientBytes();

  CTelnetCommandInput input_;
};
