// CTCPLinkSession: relays one redirected TCP connection between the link connection to the LSP
// (the client end) and the real connection to the remote host (the server end), which the
// redirector's control session hands over already connected. It is an ordinary two-ended
// session from then on: joined to its client machine, checked against the right with its remote
// end known, logged, shown to the consoles; and it recognises the protocol that passes (see
// CLinkSniffer) to describe what the client does. It never times out for idleness and lives on
// after the control session that made it.
#pragma once

#include <memory>
#include <string>

#include "framework/two_end_tcp_session.h"
#include "proxies/redirector/link_sniffer.h"

class CTCPLinkSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CTCPLinkSession)

 public:
  CTCPLinkSession();
  CTCPLinkSession(const std::string& applicationName, const std::string& osUserName);
  // Closes the remote side's handle when the thread never took it (it could not be started).
  ~CTCPLinkSession() override;

  // The LSP side becomes the client end, the other the server end; the session owns both.
  void SetSocketHandles(SOCKET clientSide, SOCKET remoteSide);

  // After the TCP session's start (the client end attached, the machine joined): attaches the
  // server end, takes its peer as the server, checks the right with its filters, describes the
  // link and turns both ends' notifications on.
  void Initialize() override;
  void OnThreadMessage(const MSG& msg) override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;
  void OnOutOfBandData(WPARAM wParam, LPARAM lParam);

  SOCKET m_RemoteSocketHandle = INVALID_SOCKET;

 private:
  // Examines what waits on the end that wParam names, when the sniffer still wants it.
  void Sniff(WPARAM wParam);
  void ApplyOutcome(const CLinkSniffer::Outcome& outcome);

  std::unique_ptr<CLinkSniffer> sniffer_;
};
