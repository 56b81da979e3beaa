/*
 * Implements the DHCP server's message path. OnThreadMessage passes each socket-read notification
 * to OnPacket, which opens one registry transaction and pulls up to kMaxBatch datagrams through
 * HandleWaitingMessage. HandleMessage parses each datagram and admits it by address and by access
 * right. Under the database's scope lock, it then dispatches on the message type to OnDiscover,
 * OnRequest, OnDecline or OnRelease, which build the reply in place through a CDHCPPacketWriter.
 * Replies to REQUESTs are held in waitingReplies_ until the commit; every other reply is sent as
 * soon as it is built.
 */
#include "netsvc/dhcp/dhcp_service.h"

#include <cstring>

#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "framework/machine.h"
#include "framework/service_manager.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"
#include "netsvc/dhcp/dhcp_packet_writer.h"
#include "platform/registry.h"
#include "platform/socket_messages.h"

IMPLEMENT_SERIAL(CDHCPService, CUDPService, 1)

namespace {

constexpr char kServiceName[] = "DHCP Service";
constexpr char kLimitedBroadcast[] = "255.255.255.255";
constexpr BYTE kBootRequest = 1;
constexpr char kNoPrivateInterfaces[] =
    "DHCP service will not operate.  You have no private interfaces bound, and public address "
    "allocation is denied.  You may need to renumber your network";

std::string Dotted(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

// Any nonzero BOOL from IsPrivateAddress counts as private.
bool IsPrivateText(const std::string& text) {
  return IsPrivateAddress(ParseDottedAddress(text)) != FALSE;
}

// Entries of Bindings are held as CObject*; each one is taken to be a CBinding.
CBinding* BindingOf(CObject* pObject) { return static_cast<CBinding*>(pObject); }

}  // namespace

// Defaults to one specific binding on port 67 with broadcasts received, and the database carries
// the service's name.
CDHCPService::CDHCPService() {
  Name = kServiceName;
  Description = kServiceName;
  PortNumber = kServerPort;
  BindingOption = kBindSpecific;
  ServiceTypeId = kServiceTypeDHCP;
  ReceivesBroadcasts = TRUE;
  Database.Name = Name;
}

// --- Settings ----------------------------------------------------------------------------------

void CDHCPService::SaveSettings(const std::string& keyPath) {
  CUDPService::SaveSettings(keyPath);
  RegSetInt(keyPath.c_str(), "AllowAllocatePublicIPs", AllowAllocatePublicIPs);
  RegSetInt(keyPath.c_str(), "PingBeforeOffer", Database.PingBeforeOffer);
  Database.SaveToRegistry(keyPath + "\\Database");
}

void CDHCPService::LoadSettings(const std::string& keyPath) {
  CUDPService::LoadSettings(keyPath);
  // When the values are missing, public allocation is denied and probing is on.
  AllowAllocatePublicIPs = RegGetInt(keyPath.c_str(), "AllowAllocatePublicIPs", 0);
  // Any nonzero DWORD turns the probe on.
  Database.PingBeforeOffer = RegGetInt(keyPath.c_str(), "PingBeforeOffer", 1) != 0;
  Database.LoadFromRegistry(keyPath + "\\Database");
  // Set again after the database's load, so the database's name follows the service's whatever the
  // load left there.
  Database.Name = Name;
}

void CDHCPService::Serialize(CArchive& ar) {
  // Loading reads in the same order as storing writes: base, database, then the flag.
  CUDPService::Serialize(ar);
  Database.Serialize(ar);
  if (ar.IsStoring())
    ar << AllowAllocatePublicIPs;
  else
    ar >> AllowAllocatePublicIPs;
}

// --- Bindings and sockets ----------------------------------------------------------------------

BOOL CDHCPService::CanBindToInterface(const CInterface& candidate) {
  // Adds two conditions to the base rule: the interface has a bound adapter and is given by
  // address.
  return CUDPService::CanBindToInterface(candidate) && candidate.BoundAdapter &&
         candidate.InterfaceType == INTERFACE_TYPE_ADDRESS;
}

void CDHCPService::ValidateBindings() {
  // Runs before the base validation, so the validation checks the internal interfaces it chose.
  if (BindingOption == kBindAllInterfaces) BindToInternalInterfaces();
  CUDPService::ValidateBindings();
  // With public allocation allowed, no private interface is needed and nothing is logged.
  if (AllowAllocatePublicIPs) return;
  bool anyPrivate = false;
  // Only specific and per-interface bindings are tested; under any other option anyPrivate stays
  // false and the warning is always logged.
  if (BindingOption == kBindSpecific) {
    anyPrivate = IsPrivateText(SpecificBinding);
  } else if (BindingOption == kBindPerInterface) {
    CLockGuard<CLockableMap> guard(Bindings);
    // Binding names are parsed as dotted addresses; the || stops parsing once one private name is
    // found.
    for (const auto& [name, pObject] : Bindings) anyPrivate = anyPrivate || IsPrivateText(name);
  }
  if (anyPrivate) return;
  // The check only warns: the same text goes to the error and the debug log, and the bindings stay
  // as they are.
  Log(kServiceLogError, "%s", kNoPrivateInterfaces);
  Log(kServiceLogDebug, "%s", kNoPrivateInterfaces);
}

void CDHCPService::Start() {
  CUDPService::Start();
  // Broadcast mode is set only for an enabled service: on Listener for non-per-interface bindings,
  // else on each binding's socket.
  if (!Enabled) return;
  if (BindingOption != kBindPerInterface) {
    try {
      if (Listener.SocketHandle != INVALID_SOCKET) Listener.SetBroadcast(TRUE);
    } catch (R4SocketException* e) {
      // Socket exceptions are thrown as pointers and handed to TakeSocketException; start goes on
      // after the log line.
      TakeSocketException(e);
      Log(kServiceLogError, "Caught Exception setting broadcast mode on bound sockets");
    }
    return;
  }
  CLockGuard<CLockableMap> guard(Bindings);
  for (const auto& [name, pObject] : Bindings) {
    R4Socket& socket = BindingOf(pObject)->ListenSocket;
    // Unopened sockets are skipped, and a failure on one binding does not stop the others.
    if (socket.SocketHandle == INVALID_SOCKET) continue;
    try {
      socket.SetBroadcast(TRUE);
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      Log(kServiceLogError, "Caught Exception setting broadcast mode on bound sockets");
    }
  }
}

void CDHCPService::OnThreadMessage(const MSG& msg) {
  CUDPService::OnThreadMessage(msg);
  // The base handles the message first; a read notification carries the socket handle in wParam.
  if (msg.message == WM_SOCKET_READ) OnPacket(static_cast<SOCKET>(msg.wParam));
}

void CDHCPService::OnPacket(SOCKET handle) {
  R4Socket* pSocket = FindSocket(handle);
  // A handle that is not one of the service's sockets is ignored.
  if (pSocket == nullptr) return;
  // Reset for each batch, because HandleWaitingMessage fills held replies from slot 0 and
  // waitingReplies_ keeps its slots between batches.
  waitingCount_ = 0;
  int failures = 0;
  // Stays true when no transaction was open, since each write was then done on its own.
  bool saved = true;
  {
    // Before any lock, as every holder of the registry's transaction takes it.
    RegTransaction transaction;
    // The batch ends after 32 messages, when no datagram waits, or at the first exception.
    for (int handled = 0; handled < kMaxBatch; ++handled) {
      // A failure ends the batch (the receive has asked for the next notification already),
      // not its commit.
      try {
        if (!HandleWaitingMessage(*pSocket)) break;
      } catch (R4SocketException* e) {
        TakeSocketException(e);
        ++failures;
        break;
      } catch (...) {
        ++failures;
        break;
      }
    }
    // Without a transaction every write was its own, done by now.
    if (transaction.IsOpen()) saved = transaction.Commit() != FALSE;
  }
  // Held ACKs are dropped when the commit fails; with 3 held, one log line reports 3 and none is
  // sent.
  if (!saved && waitingCount_ > 0) {
    Log(kServiceLogError, "Leases could not be saved: %u acknowledgements withheld",
        static_cast<unsigned>(waitingCount_));
  }
  // Held replies go out in arrival order on the batch's socket; a failed send is counted and the
  // remaining replies still go.
  for (size_t i = 0; saved && i < waitingCount_; ++i) {
    const DHCPReply& reply = waitingReplies_[i];
    try {
      pSocket->SendTo(reply.Bytes, static_cast<int>(reply.Length), reply.Port, reply.Address);
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      ++failures;
    }
  }
  // One log line per failure, whether from the batch or from a send.
  for (int i = 0; i < failures; ++i)
    Log(kServiceLogError, "Caught unknown exception in CUDPService::Run() - ignoring");
}

bool CDHCPService::HandleWaitingMessage(R4Socket& socket) {
  std::string sender;
  UINT senderPort = 0;
  // Gives a negative length for an oversize datagram and 0 when nothing waits.
  MessageLength =
      ReceiveUnlessTooLong(socket, MessageBuffer, sizeof MessageBuffer, sender, senderPort);
  if (MessageLength < 0) return true;  // longer than any message: dropped, the batch goes on
  if (MessageLength == 0) return false;
  // Grows the vector only when every slot is already held, so a slot left from an earlier batch is
  // reused.
  if (waitingReplies_.size() <= waitingCount_) waitingReplies_.resize(waitingCount_ + 1);
  DHCPReply& reply = waitingReplies_[waitingCount_];
  // HandleMessage fills the slot in place; on FALSE the slot is not counted and the next message
  // reuses it.
  if (!HandleMessage(MessageBuffer, static_cast<size_t>(MessageLength), ListenerAddressOf(socket),
                     sender, reply))
    return true;
  // Holding a reply means counting its slot; a send exception here reaches OnPacket and ends the
  // batch.
  if (reply.AwaitsSave)
    ++waitingCount_;
  else
    socket.SendTo(reply.Bytes, static_cast<int>(reply.Length), reply.Port, reply.Address);
  return true;
}

// --- Messages ----------------------------------------------------------------------------------

BOOL CDHCPService::HandleMessage(const BYTE* data, size_t length, const std::string& local,
                                 const std::string& sender, DHCPReply& reply) {
  Client client;
  CDHCPMessage& message = client.Message;
  if (!message.Parse(data, length)) {
    Log(kServiceLogDebug, "Malformed DHCP message from %s dropped", sender.c_str());
    return FALSE;
  }
  // Only BOOTREQUESTs (op 1) are answered.
  if (message.Op != kBootRequest) return FALSE;
  // A relay agent's address counts only when a relay sent the message: one that counted its
  // hop and names an address on a network that the engine does not reach directly (a relay
  // sends from its server-facing address, not from giaddr). A client on a network of the
  // engine's own is heard directly; its giaddr would steer the reply and the scope.
  const std::string relay = Dotted(message.GIAddr);
  client.Relayed = message.GIAddr != 0 && message.Hops > 0 &&
                   !NetServiceEngine().IsOnAttachedNetwork(message.GIAddr);
  if (message.GIAddr != 0 && !client.Relayed) {
    Log(kServiceLogDebug, "Relay address %s not trusted from %s - treated as a direct message",
        relay.c_str(), sender.c_str());
  }
  DHCPClient& offer = client.Offer;
  offer.LocalAddress = local;
  // The requested-address option takes precedence over ciaddr; without it, ciaddr's value is used
  // as it stands, even 0.
  offer.RequestedAddress = Dotted(message.HasRequestedAddress ? message.RequestedAddress
                                                              : message.CIAddr);
  offer.ComputerName = message.HostName;
  offer.MACAddress = message.MACAddressText();
  // Left empty unless relayed; WriteLeaseReply uses it for the router option.
  offer.RelayAddress = client.Relayed ? relay : "";
  offer.SenderAddress = sender;
  reply.Address = client.Relayed ? relay : kLimitedBroadcast;
  reply.Port = client.Relayed ? kServerPort : kClientPort;

  if (!IsAdmitted(client)) return FALSE;

  // The reply starts as a zero-padded copy of the request, cut to the reply size, so its
  // transaction id and hardware address carry over; only op is changed here.
  std::memset(reply.Bytes, 0, sizeof reply.Bytes);
  std::memcpy(reply.Bytes, data, length < sizeof reply.Bytes ? length : sizeof reply.Bytes);
  reply.Bytes[dhcp_layout::kOp] = dhcp_layout::kBootReply;
  CDHCPPacketWriter writer(reply.Bytes);
  bool send = false;
  // A client refused by rule gets a NAK to a REQUEST and nothing otherwise, without taking the
  // scope lock.
  if (!IsAllowedByRight(client)) {
    Log(kServiceLogDebug, "Client %s denied access to server by rule", message.HostName.c_str());
    if (message.MessageType != MSGTYPE_DHCP_REQUEST) return FALSE;
    WriteNak(writer);
    send = true;
  } else {
    // Held through the handler's lease changes and through the building of the reply.
    CLockGuard<CLockableMap> guard(Database.ScopeLock());
    switch (message.MessageType) {
      case MSGTYPE_DHCP_DISCOVER: OnDiscover(client, writer, &send); break;
      case MSGTYPE_DHCP_REQUEST: OnRequest(client, writer, &send); break;
      case MSGTYPE_DHCP_DECLINE: OnDecline(client); break;
      case MSGTYPE_DHCP_RELEASE: OnRelease(client); break;
      default: break;  // OFFER, ACK, NAK, INFORM and unknown types get nothing
    }
  }
  // Without a reply the slot stays uncounted.
  if (!send) return FALSE;
  reply.Length = writer.GetReplyLength();
  // Every REQUEST reply waits for the commit, NAKs included.
  reply.AwaitsSave = message.MessageType == MSGTYPE_DHCP_REQUEST;
  return TRUE;
}

BOOL CDHCPService::IsAdmitted(const Client& client) {
  // With public allocation allowed, every client is admitted.
  if (AllowAllocatePublicIPs) return TRUE;
  // A giaddr decides whenever there is one, trusted or not: a public one is refused.
  const DWORD relay = client.Message.GIAddr;
  // With a giaddr, only that address is tested: a public giaddr is refused even when the local
  // address is private.
  if (relay != 0 ? IsPrivateAddress(relay) != FALSE : IsPrivateText(client.Offer.LocalAddress))
    return TRUE;
  Log(kServiceLogDebug, "Client %s denied access - nonprivate address allocation denied",
      client.Offer.ComputerName.c_str());
  return FALSE;
}

BOOL CDHCPService::IsAllowedByRight(const Client& client) {
  // The access rules are run against a guest session carrying the client's name and MAC text; any
  // exception counts as a denial.
  try {
    // A session that stands for the client in the test only.
    CSession session;
    session.m_UserName = kGuestUserName;
    session.m_AuthLevel = 0;
    session.m_NetBIOSName = client.Offer.ComputerName;
    session.m_MACAddress = client.Offer.MACAddress;
    return AccessRight.IsAllowed(session, FALSE);
  } catch (...) {
    return FALSE;
  }
}

void CDHCPService::OnDiscover(const Client& client, CDHCPPacketWriter& writer, bool* pSend) {
  const DHCPClient& offer = client.Offer;
  Log(kServiceLogDebug, "Getting offer for %s, %s, %s, %s, %s", offer.LocalAddress.c_str(),
      offer.RequestedAddress.c_str(), offer.ComputerName.c_str(), offer.MACAddress.c_str(),
      Dotted(client.Message.GIAddr).c_str());
  // GetOffer chooses the lease; with none, pSend stays false and no reply goes out.
  CDHCPLease* pLease = Database.GetOffer(offer);
  if (pLease == nullptr) {
    Log(kServiceLogDebug, "No acceptable offer can be made to client %s ",
        offer.ComputerName.c_str());
    return;
  }
  WriteLeaseReply(client, *pLease, MSGTYPE_DHCP_OFFER, writer);
  Log(kServiceLogDebug, "Offering the client %s IP address %s", pLease->ComputerName.c_str(),
      pLease->IPAddress.c_str());
  *pSend = true;
}

CDHCPLease* CDHCPService::LeaseForRequest(const Client& client) {
  const DHCPClient& offer = client.Offer;
  // An existing lease is checked against the client's reservation, its scope and the scope's
  // allocation test; each failure deletes the lease and leads to a NAK.
  CDHCPLease* pLease = FindClientLease(offer.ComputerName, offer.MACAddress);
  if (pLease != nullptr) {
    CDHCPReservation* pReservation =
        Database.FindReservationFor(offer.ComputerName, offer.MACAddress);
    // A reservation at an address other than the requested one ends the old lease.
    if (pReservation != nullptr && pReservation->IPAddress != offer.RequestedAddress) {
      Log(kServiceLogDebug, "New Reservation for client %s does not match IP",
          offer.ComputerName.c_str());
      NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
      return nullptr;
    }
    CDHCPScope* pScope = Database.FindScope(pLease->ScopeID);
    if (pScope == nullptr) {
      Log(kServiceLogDebug, "Scope no longer exists for client %s", offer.ComputerName.c_str());
      NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
      return nullptr;
    }
    if (!pScope->IsAllocatable(ParseDottedAddress(pLease->IPAddress))) {
      Log(kServiceLogDebug, "Scope no longer prepared to allocate %s", pLease->IPAddress.c_str());
      NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
      return nullptr;
    }
    // An unreserved lease takes the scope's current duration, so a changed duration applies from
    // this request on.
    if (pReservation == nullptr) {
      const DWORD duration = pScope->LeaseDuration;
      NetServiceEngine().Leases().UpdateLease(pLease, [duration](CDHCPLease& lease) { lease.LeaseDuration = duration; });
    }
  } else {
    // Without a lease, the database chooses one as it does for a DISCOVER.
    pLease = Database.GetOffer(offer);
    if (pLease == nullptr) {
      Log(kServiceLogDebug, "No acceptable offer can be made to %s", offer.ComputerName.c_str());
      return nullptr;
    }
  }
  if (offer.RequestedAddress != pLease->IPAddress) {
    Log(kServiceLogDebug, "We cannot offer %s back the IP it requested (%s)",
        offer.ComputerName.c_str(), offer.RequestedAddress.c_str());
    return nullptr;
  }
  return pLease;
}

CDHCPLease* CDHCPService::TakeMACAddress(CDHCPLease* pLease, const std::string& macAddress) {
  // MAC texts that differ only in case keep the same record.
  if (TextEqualsNoCase(pLease->MACAddress, macAddress)) return pLease;
  // A new record under the same address, so that the MAC index is keyed by the new text.
  auto* pCopy = new CDHCPLease(pLease->IPAddress, pLease->ScopeID, pLease->ComputerName,
                               macAddress, pLease->LeaseDuration, pLease->ClientStatus);
  pCopy->TimeStamp = pLease->TimeStamp;
  NetServiceEngine().Leases().AddLease(pCopy);  // deletes the old record
  return pCopy;
}

void CDHCPService::OnRequest(const Client& client, CDHCPPacketWriter& writer, bool* pSend) {
  const DHCPClient& offer = client.Offer;
  // A REQUEST naming another server's identifier ends any lease held here for the client and gets
  // no reply.
  if (client.Message.HasServerId && Dotted(client.Message.ServerId) != offer.LocalAddress) {
    // The client has chosen another server.
    CDHCPLease* pLease = FindClientLease(offer.ComputerName, offer.MACAddress);
    if (pLease != nullptr) NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
    return;
  }
  // Both outcomes reply: the options copied from the request are cleared, and the reply is an ACK
  // or a NAK.
  writer.ClearOptions();
  *pSend = true;
  CDHCPLease* pLease = LeaseForRequest(client);
  if (pLease == nullptr) {
    WriteNak(writer);
    return;
  }
  if (pLease->ClientStatus == LEASESTATUS_RESERVED)
    pLease = TakeMACAddress(pLease, offer.MACAddress);
  const std::string& name = offer.ComputerName;
  NetServiceEngine().Leases().UpdateLease(pLease, [&name](CDHCPLease& lease) {
    // Reserved leases keep their status; others become bound, then the lease is renewed, renamed
    // to the requested name and saved.
    if (lease.ClientStatus != LEASESTATUS_RESERVED) lease.ClientStatus = LEASESTATUS_BOUND;
    lease.Renew(0);
    NetServiceEngine().Leases().RenameLease(&lease, name);
    lease.SaveToRegistry(CDHCPLease::RegistryKey(lease.IPAddress));
  });
  // Built from the updated lease, so the lease time sent is the one just stored.
  WriteLeaseReply(client, *pLease, MSGTYPE_DHCP_ACK, writer);
  Log(kServiceLogDebug, "Binding the client %s to IP address %s", pLease->ComputerName.c_str(),
      pLease->IPAddress.c_str());
}

void CDHCPService::OnDecline(const Client& client) {
  CDHCPLease* pLease = FindClientLease(client.Offer.ComputerName, client.Offer.MACAddress);
  if (pLease == nullptr) return;
  Log(kServiceLogError, "Warning, potential conflict with the IP address %s",
      pLease->IPAddress.c_str());
  // The lease is deleted rather than marked, so the address leaves the lease table.
  NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
}

void CDHCPService::OnRelease(const Client& client) {
  CDHCPLease* pLease = FindClientLease(client.Offer.ComputerName, client.Offer.MACAddress);
  if (pLease == nullptr) return;
  // Kept as released rather than deleted, so the scope can hand the address out again after the
  // never-used ones.
  NetServiceEngine().Leases().UpdateLease(pLease, [](CDHCPLease& lease) {
    lease.Renew(1);
    lease.ClientStatus = LEASESTATUS_RELEASED;
    lease.SaveToRegistry(CDHCPLease::RegistryKey(lease.IPAddress));
  });
}

void CDHCPService::WriteLeaseReply(const Client& client, CDHCPLease& lease, BYTE type,
                                   CDHCPPacketWriter& writer) {
  const std::string& local = client.Offer.LocalAddress;
  writer.ClearOptions();
  // siaddr and the server identifier are both the local address, which OnRequest compares against
  // a client's chosen server.
  writer.SetAddress(local, CDHCPPacketWriter::kSIAddr);
  writer.SetAddress(lease.IPAddress, CDHCPPacketWriter::kYIAddr);
  writer.AddOption(DHCPOPT_DHCPMESSAGETYPE, 1, &type);
  writer.AddDWORDOption(DHCPOPT_SERVERID, ParseDottedAddress(local));
  writer.AddDWORDOption(DHCPOPT_IPADDRESSLEASETIME, lease.LeaseDuration);
  // The mask is added only while the lease's scope still exists.
  if (const CDHCPScope* pScope = Database.FindScope(lease.ScopeID))
    writer.AddDWORDOption(DHCPOPT_SUBNETMASK, pScope->NetMask);
  CDHCPOptionsContainer options(true);
  Database.BuildOptions(options, lease);
  // Options the client asked for go first, in its order, then all the options the database built.
  for (BYTE code : client.Message.ParameterRequestList) writer.AddOption(options.GetOption(code));
  for (const auto& [code, pOption] : options.GetOptions()) writer.AddOption(pOption);
  // The automatic options come last, so that a configured option of the same code wins.
  if (Database.AutoRouterOption()) {
    // Router: the relay's address for relayed clients, the local address only when the engine has
    // several interfaces, otherwise none.
    if (client.Relayed)
      writer.AddDWORDOption(DHCPOPT_ROUTER, ParseDottedAddress(client.Offer.RelayAddress));
    else if (NetServiceEngine().HasMultipleInterfaces())
      writer.AddDWORDOption(DHCPOPT_ROUTER, ParseDottedAddress(local));
  }
  if (Database.AutoDNSOption()) writer.AddDWORDOption(DHCPOPT_DNSSERVER, ParseDottedAddress(local));
}

void CDHCPService::WriteNak(CDHCPPacketWriter& writer) {
  // A NAK carries only the message-type option; the fields copied from the request are left as
  // they are.
  writer.ClearOptions();
  const BYTE type = MSGTYPE_DHCP_NACK;
  writer.AddOption(DHCPOPT_DHCPMESSAGETYPE, 1, &type);
}
