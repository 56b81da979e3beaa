// CDHCPService: the DHCP server, a UDP service on port 67 that hands out addresses and options
// to the machines of the local network. It answers DISCOVER with an offer and REQUEST with an
// acknowledgement or a refusal (NAK), and takes note of DECLINE and RELEASE; INFORM and every
// other type get nothing. Which lease a client gets is the database's decision (CDHCPDatabase);
// the leases themselves are the engine's. Messages are handled one at a time in the service's
// thread; the database's scope lock is held for the whole of one.
//
// The datagrams that wait on a socket are handled as one batch (at most kMaxBatch): what they
// change in the registry (leases saved, deleted) is written in one registry transaction, begun
// before any lock is taken, with one sync for the batch. The replies to REQUESTs (the ACKs)
// go out only once that transaction is committed, so that an acknowledged lease is on disk
// whatever happens next; when the commit fails they are not sent at all (the client asks
// again). Other replies (OFFERs) go out at once.
//
// Its sockets are bound to every address on the device of each interface they serve, so that
// broadcasts from clients without an address arrive; the interface's address is the one the
// message arrived on. Replies go to 255.255.255.255:68, or to a relay agent's address, port 67.
//
// Registry form: the service's, then the DWORDs "AllowAllocatePublicIPs", "PingBeforeOffer"
// (default 1: probe an address with an ICMP echo before offering it; 0: no probe) and the
// database under "<key>\Database". Serialized form: the service's, the database,
// AllowAllocatePublicIPs. PingBeforeOffer is registry-only: a field more would change the
// stream that consoles exchange, so a stream loaded leaves it as it was.
#pragma once

#include <string>
#include <vector>

#include "framework/udp_service.h"
#include "netsvc/dhcp/dhcp_database.h"
#include "netsvc/dhcp/dhcp_message.h"

class CDHCPPacketWriter;

// A reply to send: its bytes, and where they go; AwaitsSave when it answers a REQUEST, whose
// lease must be saved before the reply goes out.
struct DHCPReply {
  BYTE Bytes[dhcp_layout::kReplySize] = {};
  size_t Length = 0;
  std::string Address;
  UINT Port = 0;
  bool AwaitsSave = false;
};

class CDHCPService : public CUDPService {
  DECLARE_SERIAL(CDHCPService)

 public:
  static constexpr size_t kMessageBufferSize = 1024;
  // The most datagrams handled in one batch (one registry transaction).
  static constexpr int kMaxBatch = 32;
  static constexpr UINT kServerPort = 67;
  static constexpr UINT kClientPort = 68;

  CDHCPService();

  void Serialize(CArchive& ar) override;
  BOOL IsSystemService() override { return TRUE; }
  // The base rule, an adapter's address (BoundAdapter) given by address: never a dial-up entry
  // or the loopback.
  BOOL CanBindToInterface(const CInterface& candidate) override;
  // Auto binding, the base validation, then the private-address check with its log lines.
  void ValidateBindings() override;
  // The base start, then broadcasts on for the service's sockets.
  void Start() override;
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsProxyService() override { return FALSE; }
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  void OnThreadMessage(const MSG& msg) override;

  // Messages wait on the service socket with that handle: the batch of those waiting now is
  // received, handled and answered.
  virtual void OnPacket(SOCKET handle);
  // Handles one message that arrived on the engine's address local from sender; TRUE when
  // reply is to be sent.
  BOOL HandleMessage(const BYTE* data, size_t length, const std::string& local,
                     const std::string& sender, DHCPReply& reply);

  BYTE MessageBuffer[kMessageBufferSize] = {};
  int MessageLength = 0;
  CDHCPDatabase Database;
  BOOL AllowAllocatePublicIPs = FALSE;

 private:
  // What one message says about its client, as the handlers use it.
  struct Client {
    CDHCPMessage Message;
    DHCPClient Offer;  // what GetOffer is asked with
    bool Relayed = false;
  };

  // Receives and handles one waiting message; FALSE when none waited. Replies that await the
  // save are kept in waitingReplies_, others sent at once. A datagram longer than
  // kMessageBufferSize is dropped without a log line.
  bool HandleWaitingMessage(R4Socket& socket);

  BOOL IsAdmitted(const Client& client);
  BOOL IsAllowedByRight(const Client& client);
  void OnDiscover(const Client& client, CDHCPPacketWriter& writer, bool* pSend);
  void OnRequest(const Client& client, CDHCPPacketWriter& writer, bool* pSend);
  void OnDecline(const Client& client);
  void OnRelease(const Client& client);
  // The lease a REQUEST may be acknowledged with, or nullptr (the client gets a NAK).
  CDHCPLease* LeaseForRequest(const Client& client);
  // The reply's fields and options for an offer (53 = type) or an acknowledgement.
  void WriteLeaseReply(const Client& client, CDHCPLease& lease, BYTE type,
                       CDHCPPacketWriter& writer);
  void WriteNak(CDHCPPacketWriter& writer);
  // The client's lease with the client's MAC text in it, still reserved.
  CDHCPLease* TakeMACAddress(CDHCPLease* pLease, const std::string& macAddress);

  // The batch's replies that go out after its commit (kept between batches for their room).
  std::vector<DHCPReply> waitingReplies_;
  size_t waitingCount_ = 0;
};
