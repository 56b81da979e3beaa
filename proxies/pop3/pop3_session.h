// CPOP3Session: the session of the POP3 proxy, one object and one thread per client
// connection. The client gets the proxy's own greeting and names the real server inside its
// USER command (name, Delimiter, host, and optionally ":port"); the session connects there
// (directly or through the service's upstream method), waits for the server's "+OK" greeting,
// logs in there with the plain name and from then on relays bytes both ways unread. What the
// client sends after its USER before the server has greeted (a PASS sent at once) follows the
// proxy's USER, in order.
#pragma once

#include <string>

#include "framework/two_end_tcp_session.h"
#include "proxies/line_reader.h"

// The longest line read from the client before the server connection and from the server
// before its greeting is complete.
constexpr size_t kMaxPOP3Line = 1024;
// The most the client may send after its USER before the server's greeting.
constexpr size_t kMaxPOP3HeldBytes = 65536;

class CPOP3Session : public CTwoEndTCPSession {
  DECLARE_SERIAL(CPOP3Session)

 public:
  CPOP3Session();
  CPOP3Session(SOCKET accepted, char delimiter);

  void SendAccessDenied() override;
  void GetVariable(DWORD index, CKVDataObject& value) override;
  void Initialize() override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  // Takes the client's lines before the server connection; TRUE when a USER named a target.
  BOOL ProcessCommand();

  char m_Delimiter = '#';
  BOOL m_ServerConnected = FALSE;
  BOOL m_UserSent = FALSE;
  std::string m_POP3User;
  CLineReader m_ClientText{kMaxPOP3Line};
  CLineReader m_ServerText{kMaxPOP3Line};

 private:
  bool Ended() const { return m_TerminateCount.load() != 0; }
  // One client line before the server connection; TRUE when it was a USER naming a target.
  BOOL ProcessLine(const std::string& line);
  // Holds what the client sends before the server's greeting.
  void HoldClientBytes();
  // Reads the server's greeting; false when nothing was waiting.
  bool OnServerGreeting();
  std::string LoginCommand() const;

  std::string heldClientBytes_;
};
