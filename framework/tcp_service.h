// CTCPService: the base of every connection-oriented service (the proxies, TCP mappings, the
// Winsock redirector, remote administration). It runs no thread of its own: its listeners are
// in callback mode, and CTCPServiceSocketCallback, on the notification thread, accepts each
// connection, has the service create one session for it, hands the session the service's
// settings and starts it; every session then runs in a thread of its own. The service also
// holds the upstream-connection settings that two-ended sessions use to reach their servers.
//
// Serialized form: that of CService, then ConnectMethod, ProxyServer, ProxyPort,
// SOCKS4Password, BypassProxyOnLocal. Registry form: that of CService, then the DWORD
// "ConnectMethod", strings "ProxyServer", DWORD "ProxyPort", string "SOCKS4Password", DWORDs
// "BypassProxyOnLocal", "MaxSessionsPerClient" (the last is not serialized: consoles keep the
// form they know).
//
// No client address holds more than MaxSessionsPerClient connections of the service at once, and
// a connection whose descriptor is one kept in reserve is refused unless the service may have it
// (CService::MayKeepDescriptor): a refused connection is accepted and closed at once, never left
// waiting, with one log line a minute at most. Such a refusal also sheds the connections kept
// idle between their requests (framework/kept_connections.h), whose descriptors new clients need
// more.
#pragma once

#include <string>

#include "framework/client_places.h"
#include "framework/service.h"
#include "framework/two_end_tcp_session.h"  // ConnectMethod, and the session classes

class CTCPService : public CService {
  DECLARE_SERIAL(CTCPService)

 public:
  // The connections one client address may hold at once when "MaxSessionsPerClient" is not set:
  // well under the descriptors the process has, and far over what one machine's programs open.
  static constexpr DWORD kDefaultMaxSessionsPerClient = 256;

  CTCPService() = default;
  // Closes the listeners (without a log line) and drops pending accept pauses, so that no
  // callback or resume reaches the object once it is gone.
  ~CTCPService() override;

  int GetSocketType() override { return SOCKET_STREAM; }
  // Opens the listeners in the calling thread when Enabled.
  void Launch() override;
  // Stops the service and deletes it; sessions already running end by themselves.
  void Destroy() override;
  // Puts each listener in callback mode, with CTCPServiceSocketCallback taking its accepts.
  void RouteListenerEvents(R4Socket& socket) override;
  // The session for an accepted connection, built around its handle, or nullptr (the base has
  // none: every TCP service builds its own). The session takes the handle over when it starts.
  virtual CSession* CreateSession(SOCKET handle);

  void Serialize(CArchive& ar) override;
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;

  // Copies ConnectMethod, ProxyServer, ProxyPort, SOCKS4Password, BypassProxyOnLocal into the
  // session, which reaches its server by them.
  void SetUpstream(CTwoEndTCPSession& session) const;
  // The service's settings into a session it created, as for an accepted connection:
  // CSession::InitFromService, SetRightFromService, SetLogFromService, SetInterfaceFromService,
  // SetTimeout, and a two-ended session's upstream settings (SetUpstream).
  void ConfigureSession(CSession& session);
  // Whether the accepted connection may have a session: its client address holds fewer than
  // MaxSessionsPerClient connections of the service (place then holds one more), and the
  // service may keep its descriptor (CService::MayKeepDescriptor). A refusal is logged
  // (CService::LogRefusal); the caller closes the connection.
  BOOL AdmitConnection(SOCKET accepted, CClientPlace& place);
  // After an accept failed for want of descriptors or buffers: no accept notifications on the
  // listener for a pause (see accept_pause.h), then ResumeAccepting.
  void PauseAccepting(R4Socket* pListener);
  // Gives accept notifications back to the service's listener with that handle, if it still
  // has one.
  void ResumeAccepting(SOCKET listener);

  DWORD ConnectMethod = kConnectDirect;
  std::string ProxyServer;
  DWORD ProxyPort = 0;
  std::string SOCKS4Password;  // the user-id text of SOCKS 4 requests
  BOOL BypassProxyOnLocal = FALSE;
  DWORD MaxSessionsPerClient = kDefaultMaxSessionsPerClient;  // 0: no limit
  CClientPlaces Clients;  // the live sessions by client address
};

// The callback of every TCP listener, with the service as data. Only FD_ACCEPT is handled, for
// every connection that waits (up to 64 a notification): accept, CTCPService::AdmitConnection (a
// refused connection is closed at once), CTCPService::CreateSession, the service's settings into
// the session (CTCPService::ConfigureSession), CSession::Start. A failure is logged to the
// service; the connection and a session that was not started are let go.
void CTCPServiceSocketCallback(void* data, R4Socket* pListener, DWORD event);
