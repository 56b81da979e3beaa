// CDNSService: the DNS service, a UDP service on port 53 that lets client machines use the
// engine as their name server for type A questions (see dns_session.h for what each request
// gets). Each datagram becomes a CDNSSession, attached to its client's machine, checked against
// the Access right, logged, shown to the consoles and ended when its reply has gone. Lookups
// through the resolver run on the platform's resolver threads; their ends come back to the
// service thread as WM_DNS_LOOKUP_DONE, so the service never waits for an upstream.
//
// It listens only on interfaces given by address, never on a dial-up entry or the loopback
// interface; a specific binding may name any address.
//
// Registry form: CService's, then the DWORD "AllowAutodial" (default 1). Serialized form:
// CService's, then AllowAutodial (32 bits).
#pragma once

#include "framework/udp_service.h"

class CDNSSession;

// To the service thread: a lookup has ended. wParam its handle, lParam the result word (the
// Winsock error in the high 16 bits).
constexpr UINT WM_DNS_LOOKUP_DONE = WM_USER + 9;

class CDNSService : public CUDPService {
  DECLARE_SERIAL(CDNSService)

 public:
  static constexpr DWORD kDNSPort = 53;

  // "DNS Service" on port 53, a specific binding (none given: auto binding), type 9,
  // AllowAutodial 1.
  CDNSService();

  void Serialize(CArchive& ar) override;
  BOOL IsSystemService() override { return TRUE; }
  // The base rule, and only an interface given by address.
  BOOL CanBindToInterface(const CInterface& candidate) override;
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsProxyService() override { return FALSE; }
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  void OnThreadMessage(const MSG& msg) override;

  // In the service thread, for WM_SOCKET_READ: the datagrams waiting on that service socket,
  // up to kDatagramsPerNotice, each in turn as if it had come alone (more that wait bring another
  // WM_SOCKET_READ). One that cannot be received whole (longer than a request can be) is
  // dropped without a log line.
  virtual void OnRead(SOCKET handle);
  // In the service thread, for WM_DNS_LOOKUP_DONE: the lookup of that handle has ended.
  virtual void OnAsyncGetHostByName(DWORD handle, LPARAM reply);

  BOOL AllowAutodial = TRUE;

 private:
  // Datagrams taken per WM_SOCKET_READ at most, so that the ends of lookups get their turn.
  static constexpr int kDatagramsPerNotice = 32;

  // One datagram on that service socket, answered or handed to a lookup; false when none was
  // waiting (or the socket is gone).
  bool TakeDatagram(SOCKET handle);
  // Sends what the session left in its Message back to its client through its service socket.
  void SendReply(CDNSSession& session);
};
