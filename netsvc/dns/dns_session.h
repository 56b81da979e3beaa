// CDNSSession: one request to the DNS service, from its datagram to its reply. It has no thread:
// the service's thread makes it, lets it handle the request and sends what it leaves in Message.
// A request that needs the resolver keeps the session in the service's map under its lookup
// handle until the lookup ends (or the session times out, which cancels the lookup).
//
// What a request gets (ProcessRequest):
//   - not a standard query: RCODE 4 (the WINS and inverse opcodes logged);
//   - a question that cannot be read, a class other than IN, a type other than A: RCODE 1 (the
//     types of kUnsupportedTypes logged);
//   - a dotted address as the name: RCODE 3;
//   - otherwise the address, from the DNS cache, the engine's own names ("KORVANE" and the
//     computer name, any case), a DHCP lease's computer name (one label), or the resolver,
//     after the Internet connection is brought up when AllowAutodial is set. A name the
//     resolver does not know gets RCODE 3, any other failure RCODE 2.
// Every answer has TTL 0, AA and RA set. A name that the resolver knows by another official
// name is answered with a CNAME record to that name and the official name's A record.
#pragma once

#include <atomic>
#include <string>

#include "framework/udp_session.h"
#include "netsvc/dns/dns_message.h"
#include "platform/async_host_lookup.h"

class CDNSService;

class CDNSSession : public CUDPSession {
  DECLARE_SERIAL(CDNSSession)

 public:
  CDNSSession();
  CDNSSession(CDNSService* pService, SOCKET serviceSocket);

  // Handles the request in Message. TRUE when a lookup is now pending (the session must stay);
  // FALSE when the reply, if any, is ready in Message (length 0: nothing is sent).
  BOOL ProcessRequest();
  // The reply for a lookup that ended with that Winsock error (0: HostEntry holds the result).
  void CompleteLookup(int error);

  // The answer for the question's name: one A record.
  void SendAnswer(const std::string& name, DWORD address);
  void SendAnswer(const std::string& name, const std::string& dottedAddress);
  // The answer from HostEntry after a lookup; the cache learns QueryName with the first address.
  void SendHostEntAnswer();
  // Turns Message into an error reply with that RCODE.
  void SendError(BYTE code);

  // Cancels a pending lookup, then ends as a UDP session does.
  void OnEnd(DWORD reason) override;

  CDNSMessage Message;
  ResolvedHost HostEntry;
  std::atomic<DWORD> LookupHandle{0};  // 0 when none; ended from the engine thread too
  BOOL AllowAutodial = FALSE;
  std::string QueryName;

 private:
  // The steps of ProcessRequest after the question is read as a type A query.
  BOOL LookUp();
  // The address of the service socket the request came on, else the one the engine would use
  // towards the client; FALSE when there is none.
  BOOL OwnAddress(std::string& address);

  CDNSQuestion question_;
  bool hasQuestion_ = false;
};
