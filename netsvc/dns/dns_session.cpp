/*
 * Turns one DNS request into its reply inside the session's Message. ProcessRequest screens the
 * counts, opcode, question, class, type and address-shaped names in that order, and each refusal
 * ends in SendError. LookUp then tries the DNS cache, the engine's own names, the DHCP leases and
 * finally the asynchronous resolver. hasQuestion_ records whether question_ was parsed, so
 * SendError cuts after the question only then and SendAnswer builds nothing without it. A pending
 * lookup's handle stays in LookupHandle until CompleteLookup or OnEnd clears it.
 */
#include "netsvc/dns/dns_session.h"

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"
#include "netsvc/dns/dns_cache.h"
#include "netsvc/dns/dns_service.h"
#include "platform/socket_api.h"

IMPLEMENT_SERIAL(CDNSSession, CUDPSession, 1)

namespace {

constexpr BYTE kOpcodeQuery = 0;

// The opcodes that are logged when they come; every opcode but a standard query gets RCODE 4.
struct OpcodeRow {
  BYTE opcode;
  const char* name;
};
// These names are used only for log lines. An opcode missing here still gets RCODE 4, just without
// a line.
constexpr OpcodeRow kLoggedOpcodes[] = {
    {1, "OPCODE_IQUERY"},           {2, "OPCODE_STATUS"},
    {5, "OPCODE_WINS_REGISTRATION"}, {6, "OPCODE_WINS_RELEASE"},
    {7, "OPCODE_WINS_WACK"},        {8, "OPCODE_WINS_REFRESH"},
};

// The query types that are logged when they come; every type but A gets RCODE 1.
struct TypeRow {
  WORD type;
  const char* name;
};
constexpr TypeRow kUnsupportedTypes[] = {
    {2, "TYPE_NS"},       {3, "TYPE_MD"},      {4, "TYPE_MF"},      {5, "TYPE_CNAME"},
    {6, "TYPE_SOA"},      {7, "TYPE_MB"},      {8, "TYPE_MG"},      {9, "TYPE_MR"},
    {10, "TYPE_NULL"},    {11, "TYPE_WKS"},    {12, "TYPE_PTR"},    {13, "TYPE_HINFO"},
    {14, "TYPE_MINFO"},   {15, "TYPE_MX"},     {16, "TYPE_TXT"},    {252, "QTYPE_AXFR"},
    {253, "QTYPE_MAILB"}, {254, "QTYPE_MAILA"}, {255, "QTYPE_ALL"},
};

const char* LoggedOpcodeName(BYTE opcode) {
  for (const OpcodeRow& row : kLoggedOpcodes)
    if (row.opcode == opcode) return row.name;
  return nullptr;
}

const char* UnsupportedTypeName(WORD type) {
  for (const TypeRow& row : kUnsupportedTypes)
    if (row.type == type) return row.name;
  return nullptr;
}

// A name that the DHCP leases may answer: one label, no domain.
bool IsSingleLabel(const std::string& name) { return name.find('.') == std::string::npos; }

}  // namespace

CDNSSession::CDNSSession() { m_SessionType = kSessionTypeDNS; }

CDNSSession::CDNSSession(CDNSService* pService, SOCKET serviceSocket)
    : CUDPSession(pService, serviceSocket) {
  m_SessionType = kSessionTypeDNS;
}

BOOL CDNSSession::ProcessRequest() {
  // This is reset so that a refusal before parsing never cuts at a question left over from an
  // earlier call.
  hasQuestion_ = false;
  if (!Message.HasPlausibleCounts()) {
    // The counts are checked here as well, because ProcessRequest works on whatever Message holds.
    Message.SetLength(0);  // not worth a reply
    return FALSE;
  }
  const BYTE opcode = Message.Opcode();
  if (opcode != kOpcodeQuery) {
    if (const char* name = LoggedOpcodeName(opcode))
      Log(kLogError, "Received unsupported DNS OPCODE - %s", name);
    // There is no parsed question yet, so MakeError keeps every received byte.
    SendError(CDNSMessage::kNotImplemented);
    return FALSE;
  }
  if (!Message.ParseQuestion(question_)) {
    SendError(CDNSMessage::kFormatError);
    return FALSE;
  }
  // This is set before the class and type checks, so their errors cut the reply right after the
  // question.
  hasQuestion_ = true;
  if (question_.Class != CDNSMessage::kClassIN) {
    SendError(CDNSMessage::kFormatError);
    return FALSE;
  }
  if (question_.Type != CDNSMessage::kTypeA) {
    if (const char* name = UnsupportedTypeName(question_.Type))
      Log(kLogError, "Received unsupported DNS Query - %s for %s", name,
          CDNSMessage::Printable(question_.Name).c_str());
    SendError(CDNSMessage::kFormatError);
    return FALSE;
  }
  // A question for an address is not answered with that address.
  if (SocketParseAddress(question_.Name.c_str()) != kSocketNoAddress) {
    SendError(CDNSMessage::kNameError);
    return FALSE;
  }
  return LookUp();
}

BOOL CDNSSession::LookUp() {
  // The name keeps its received case, and the DNS cache and the DHCP leases are asked with exactly
  // that text.
  QueryName = question_.Name;
  SetDescription("DNS: Address lookup for " + CDNSMessage::Printable(QueryName));
  // Consoles, audit and log see every type A request, including those answered from the cache
  // without the resolver.
  SessionEngine().NotifySessionStarted(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");

  DWORD cached = 0;
  if (NetServiceEngine().DNSCache().AddressOf(QueryName, cached)) {
    SendAnswer(QueryName, cached);
    // FALSE means the answer is ready in Message and no lookup is pending.
    return FALSE;
  }
  std::string address;
  if (NetServiceEngine().IsEngineName(QueryName) && OwnAddress(address)) {
    SendAnswer(QueryName, address);
    return FALSE;
  }
  // Only a name with no dot is offered to the DHCP leases.
  if (IsSingleLabel(QueryName) && NetServiceEngine().Leases().FindLeaseAddress(QueryName, address)) {
    SendAnswer(QueryName, address);
    return FALSE;
  }
  if (AllowAutodial) SessionEngine().EnsureOnline(this);  // a refusal throws to the service
  // The end of the lookup is posted to the owning service's thread, or to this thread when there
  // is no service.
  const DWORD thread = OwningService != nullptr ? OwningService->m_nThreadID : GetCurrentThreadId();
  const DWORD handle = WSAAsyncGetHostByName(thread, WM_DNS_LOOKUP_DONE, QueryName, &HostEntry);
  // A handle of 0 means the lookup could not be started.
  if (handle == 0) {
    SendError(CDNSMessage::kServerFailure);
    return FALSE;
  }
  LookupHandle = handle;
  // SessionKey is set to the same handle that OnAsyncGetHostByName later receives in wParam and
  // passes to FindSession.
  SessionKey = handle;
  return TRUE;
}

BOOL CDNSSession::OwnAddress(std::string& address) {
  if (R4Socket* pSocket = GetServiceSocket()) {
    address = pSocket->GetLocalAddress();
    const DWORD parsed = SocketParseAddress(address.c_str());
    // 0 (a socket bound to any address) and kSocketNoAddress (an unparsable address) both fall
    // through to the engine's choice towards the client.
    if (parsed != 0 && parsed != kSocketNoAddress) return TRUE;
  }
  return SessionEngine().ChooseLocalAddress(m_ClientAddress, static_cast<WORD>(CDNSService::kDNSPort),
                                     address, INTERFACE_TYPE_ADDRESS);
}

void CDNSSession::CompleteLookup(int error) {
  // This is cleared first, so a later OnEnd does not cancel a lookup that has already ended.
  LookupHandle = 0;
  switch (error) {
    case 0:
      SendHostEntAnswer();
      break;
    case WSAHOST_NOT_FOUND:  // the name does not exist
    case WSANO_DATA:         // it has no IPv4 address
      SendError(CDNSMessage::kNameError);
      break;
    default:
      SendError(CDNSMessage::kServerFailure);
      break;
  }
}

void CDNSSession::SendAnswer(const std::string& name, DWORD address) {
  if (!hasQuestion_) {
    Message.SetLength(0);
    return;
  }
  Message.MakeAnswer(question_, {{name, address, ""}});
}

void CDNSSession::SendAnswer(const std::string& name, const std::string& dottedAddress) {
  SendAnswer(name, SocketParseAddress(dottedAddress.c_str()));
}

void CDNSSession::SendHostEntAnswer() {
  if (HostEntry.Addresses.empty() || !hasQuestion_) {
    SendError(CDNSMessage::kServerFailure);
    return;
  }
  // Only the first address is cached and answered.
  const DWORD address = HostEntry.Addresses.front();
  NetServiceEngine().DNSCache().Add(QueryName, address);
  std::string official = HostEntry.OfficialName;
  std::string wire;
  // An empty or unencodable official name is replaced by the query, so MakeAnswer does not fail on
  // it.
  if (official.empty() || !CDNSMessage::EncodeName(official, wire)) official = QueryName;
  // Names equal except for case get a single A record, under the official spelling.
  if (TextEqualsNoCase(official, QueryName)) {
    Message.MakeAnswer(question_, {{official, address, ""}});
    return;
  }
  // The name asked for is an alias: a client takes the address only with the alias's record.
  Message.MakeAnswer(question_, {{QueryName, 0, official}, {official, address, ""}});
}

void CDNSSession::SendError(BYTE code) {
  // The reply is cut after the parsed question, or keeps every byte when there is none.
  Message.MakeError(code, hasQuestion_ ? question_.End : 0);
}

void CDNSSession::OnEnd(DWORD reason) {
  // exchange reads and clears the handle in one step, so CompleteLookup and OnEnd, which may run
  // on different threads, never both act on one lookup.
  const DWORD handle = LookupHandle.exchange(0);
  if (handle != 0) WSACancelAsyncRequest(handle);
  // The lookup is cancelled first, then the session ends as a UDP session does.
  CUDPSession::OnEnd(reason);
}
