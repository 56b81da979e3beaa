/*
 * Watches the machine's dial-up connections on a one-second timer. For each new, changed or
 * vanished link, and for each dial step passed to BroadcastDialState, it sends a state message out
 * of each per-interface listening binding to the directed broadcast address of that binding's
 * network. Start must run first: it turns those sockets to broadcast mode and fills networks_,
 * which Broadcast and IsInternalSender read under networksLock_. Timer messages drive OnTimer,
 * which keeps KnownConnections keyed by RAS handle. Socket reads drive OnRead, which answers
 * hang-up requests from the binding's own network by hanging the named link up or sending a
 * refusal.
 */
#include "admin/dialer_monitor.h"

#include <cstring>
#include <vector>

#include "admin/dial_state_message.h"
#include "admin/dialer.h"
#include "engine/engine_interface.h"
#include "framework/binding.h"
#include "framework/machine_map.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"
#include "net/r4_socket_exception.h"
#include "platform/network_interfaces.h"
#include "platform/socket_messages.h"

IMPLEMENT_SERIAL(CDialerMonitor, CUDPService, 1)

namespace {
// Period of OnTimer; with kForgetEvery at 60, the known list is wiped about once a minute and
// every live link is announced again as new.
constexpr UINT kTickMs = 1000;
constexpr DWORD kForgetEvery = 60;
// Receive buffer for one hang-up request datagram, and the size handed to ReceiveFrom.
constexpr size_t kReceiveSize = 512;

// Every use goes through the console engine's dialer, so the monitor holds no pointer of its own.
CDialer& TheDialer() { return ConsoleEngine().Dialer(); }
}  // namespace

CDialerMonitor::CDialerMonitor() {
  SetName("Dialer Monitor");
  PortNumber = 0;
  Enabled = TRUE;
  ReceivesBroadcasts = TRUE;
}

CDialerMonitor::~CDialerMonitor() = default;

// The network map is built in a local and copied in at the end, so networksLock_ is held only
// briefly. When bindings are not per interface it returns before networks_ is touched; networks_
// then keeps its previous content, which is empty after construction, and Broadcast sends nothing.
void CDialerMonitor::Start() {
  CUDPService::Start();
  std::map<std::string, Network> networks;
  const std::vector<NetworkAdapter> adapters = GetNetworkAdapters();
  CLockGuard<CLockableMap> guard(Bindings);
  if (BindingOption != kBindPerInterface) return;
  for (const auto& [name, pObject] : Bindings) {
    CBinding* pBinding = static_cast<CBinding*>(pObject);
    if (pBinding->BindingState != BINDING_LISTENING) continue;
    try {
      // A socket that refuses broadcast mode is logged and left out of the map, so nothing is ever
      // sent through it.
      pBinding->ListenSocket.SetBroadcast(TRUE);
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      Log(kServiceLogError, "Caught Exception setting broadcast mode on bound sockets");
      continue;
    }
    const std::string address = pBinding->BindingInterface.GetIP();
    const DWORD ip = ParseDottedAddress(address);
    for (const NetworkAdapter& adapter : adapters) {
      // Only an adapter with exactly this address, the broadcast flag and a non-zero mask yields a
      // network. A zero mask would make the broadcast address all ones and would let every sender
      // pass IsInternalSender.
      if (adapter.Address == ip && (adapter.Flags & ADAPTER_BROADCAST) && adapter.Mask != 0)
        networks[address] = Network{ip, adapter.Mask};
    }
  }
  // Taken while Bindings is still held. Broadcast releases networksLock_ before it locks Bindings,
  // so the two locks are never taken in opposite order.
  std::lock_guard<std::mutex> lock(networksLock_);
  networks_ = networks;
}

// A timer id of zero stands for no timer in OnThreadMessage and OnThreadExit.
void CDialerMonitor::OnThreadStart() { timer_ = SetTimer(0, kTickMs); }

void CDialerMonitor::OnThreadExit() {
  if (timer_ != 0) KillTimer(timer_);
  timer_ = 0;
  // No further ticks will report these links, so clients are told each one is down before the list
  // is emptied.
  for (auto& [handle, record] : KnownConnections) {
    record.State = RASCS_Disconnected;
    Broadcast(record);
  }
  KnownConnections.clear();
}

void CDialerMonitor::OnThreadMessage(const MSG& msg) {
  CUDPService::OnThreadMessage(msg);
  // The timer_ != 0 test keeps a WM_TIMER whose wParam is 0 from running OnTimer once the timer
  // has been killed.
  if (msg.message == WM_TIMER && msg.wParam == timer_ && timer_ != 0) OnTimer();
  if (msg.message == WM_SOCKET_READ) OnRead(static_cast<SOCKET>(msg.wParam));
}

// Yields an empty text when RAS is not loaded or has no string for the code; the message is still
// built and sent.
std::string CDialerMonitor::ErrorTextOf(DWORD error) {
  char text[512] = {};
  CDialer& dialer = TheDialer();
  if (!dialer.IsRasLoaded() || dialer.Ras().RasGetErrorString(error, text, sizeof text) != 0)
    return "";
  return text;
}

void CDialerMonitor::Broadcast(const CRasConnection& record) {
  CBinaryMessage message;
  BuildDialStateMessage(message, record.State, record.Error, record.EntryName,
                        ErrorTextOf(record.Error), TheDialer().EnableRemoteDisconnect);
  // A copy is taken so networksLock_ is released before Bindings is locked.
  std::map<std::string, Network> networks;
  {
    std::lock_guard<std::mutex> lock(networksLock_);
    networks = networks_;
  }
  CLockGuard<CLockableMap> guard(Bindings);
  for (const auto& [name, pObject] : Bindings) {
    CBinding* pBinding = static_cast<CBinding*>(pObject);
    if (pBinding->BindingState != BINDING_LISTENING) continue;
    auto network = networks.find(pBinding->BindingInterface.GetIP());
    if (network == networks.end()) continue;
    std::string broadcast;
    FormatDottedAddress(network->second.address | ~network->second.mask, broadcast);
    try {
      pBinding->ListenSocket.SendTo(message.GetOutData(), message.GetOutLength(), kDialStatePort,
                                    broadcast);
    } catch (R4SocketException* e) {
      // A failed send on one binding is logged, and the remaining bindings still get the message.
      const std::string text = TakeSocketException(e).ErrorText;
      Log(kServiceLogError, "Dial state not sent on %s: %s", name.c_str(), text.c_str());
    }
  }
}

// The record is temporary and never enters KnownConnections, so it does not affect what the next
// tick compares against.
void CDialerMonitor::BroadcastDialState(DWORD state, DWORD error, const std::string& entry) {
  CRasConnection record;
  record.State = state;
  record.Error = error;
  record.EntryName = entry;
  Broadcast(record);
}

// Each tick clears Seen on the known records, sets it again for those RAS still lists, then
// announces and removes the rest as disconnected.
void CDialerMonitor::OnTimer() {
  CDialer& dialer = TheDialer();
  if (!dialer.IsRasLoaded()) return;
  // On every 60th tick, or once after RescanRequested is set (exchange reads and clears it in one
  // step), the list is emptied so the loop below broadcasts each current link as new.
  if (++ticks_ % kForgetEvery == 0 || RescanRequested.exchange(0)) KnownConnections.clear();
  for (auto& [handle, record] : KnownConnections) record.Seen = 0;
  for (const RASCONN& connection : dialer.GetConnections()) {
    auto known = KnownConnections.find(connection.hrasconn);
    if (known != KnownConnections.end()) {
      known->second.Seen = 1;
      // A known link is broadcast again only when Refresh returns true.
      if (known->second.Refresh(dialer)) Broadcast(known->second);
    } else {
      CRasConnection& record = KnownConnections[connection.hrasconn] =
          CRasConnection(dialer, connection);
      Broadcast(record);
    }
  }
  // erase returns the following iterator, so removal and advance happen in one step.
  for (auto it = KnownConnections.begin(); it != KnownConnections.end();) {
    if (it->second.Seen) {
      ++it;
      continue;
    }
    it->second.State = RASCS_Disconnected;
    Broadcast(it->second);
    it = KnownConnections.erase(it);
  }
}

bool CDialerMonitor::IsInternalSender(R4Socket& socket, const std::string& sender) {
  const std::string address = ListenerAddressOf(socket);
  std::lock_guard<std::mutex> lock(networksLock_);
  auto network = networks_.find(address);
  if (network == networks_.end()) return false;
  const DWORD from = ParseDottedAddress(sender);
  return (from & network->second.mask) == (network->second.address & network->second.mask);
}

// With no handle, or no PPP address for it, any machine besides the sender counts as a user. A map
// holding only the sender gives false; one other machine, or any two, gives true. With an address,
// only sessions of other machines that own that address count.
bool CDialerMonitor::InUseByOthers(HRASCONN handle, const std::string& sender) {
  std::string address;
  const bool known = handle != kNoRasConnection && TheDialer().GetPppAddress(handle, address);
  CMachineMap& machines = Engine().Machines();
  CLockGuard<CMachineMap> guard(machines);
  if (!known) {
    const size_t count = machines.GetCount();
    return count >= 2 || (count == 1 && machines.Lookup(sender) == nullptr);
  }
  bool used = false;
  for (auto& [key, pObject] : machines) {
    if (key == sender) continue;
    static_cast<CMachine*>(pObject)->ForEachSession([&](CSession& session) {
      if (!used && session.IsOwnAddress(address)) used = true;
    });
    if (used) break;
  }
  return used;
}

// Failed receives, empty datagrams and anything that does not parse as a hang-up request get no
// reply at all.
void CDialerMonitor::OnRead(SOCKET handle) {
  R4Socket* pSocket = FindSocket(handle);
  if (pSocket == nullptr) return;
  BYTE datagram[kReceiveSize];
  std::string sender;
  UINT senderPort = 0;
  int got = 0;
  try {
    got = pSocket->ReceiveFrom(datagram, sizeof datagram, sender, senderPort);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    return;
  }
  std::string entry;
  WORD id = 0;
  if (got <= 0 || !ParseHangUpRequest(datagram, static_cast<size_t>(got), entry, id)) return;
  // Only the networks the monitor serves may ask; anything else is not answered at all.
  if (!IsInternalSender(*pSocket, sender)) return;
  CBinaryMessage refusal;
  BuildHangUpRefusal(refusal, id);
  // A failed send of the refusal is absorbed, so the request simply stays unanswered.
  auto refuse = [&] {
    try {
      pSocket->SendTo(refusal.GetOutData(), refusal.GetOutLength(), senderPort, sender);
    } catch (R4SocketException* e) {
      TakeSocketException(e);
    }
  };
  CDialer& dialer = TheDialer();
  // With remote disconnect switched off in the dialer, every request from an internal sender is
  // refused.
  if (!dialer.EnableRemoteDisconnect) return refuse();
  HRASCONN link = kNoRasConnection;
  // Entry names are compared exactly and the last matching record wins. An empty name matches
  // nothing and leaves link unset.
  for (const auto& [known, record] : KnownConnections)
    if (!entry.empty() && record.EntryName == entry) link = known;
  if (InUseByOthers(link, sender)) return refuse();
  // When no link matched and no other machine uses the connection, nothing is hung up and no
  // refusal is sent.
  if (link != kNoRasConnection && dialer.IsRasLoaded()) dialer.Ras().RasHangUp(link);
}
