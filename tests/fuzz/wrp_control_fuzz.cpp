// Fuzzes what the redirector reads from its clients: the control stream framed into messages
// (as the control session frames it, a byte kept over when a length is split), every payload
// reader on each message, the UDP relay header, and the link sniffer on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "proxies/redirector/link_sniffer.h"
#include "proxies/redirector/wrp_messages.h"

namespace {

void ReadEveryPayload(const CBinaryMessage& message) {
  auto fresh = [&] {
    CBinaryMessage copy;
    copy.CopyFrom(message);
    return copy;
  };
  { CBinaryMessage m = fresh(); CWRPVersionReply r; r.Read(m); r.Offers(2); }
  { CBinaryMessage m = fresh(); CWRPClientInfoReply r; r.Read(m); }
  { CBinaryMessage m = fresh(); CWRPAuthenticateReply r; r.Read(m); }
  { CBinaryMessage m = fresh(); CWRPBindArgs r; r.Read(m); }
  { CBinaryMessage m = fresh(); CWRPConnectArgs r; r.Read(m); }
  { CBinaryMessage m = fresh(); CWRPHandleArgs r; r.Read(m, true); }
  { CBinaryMessage m = fresh(); CWRPSocketOptionArgs r; r.Read(m, true); }
  {
    CBinaryMessage m = fresh();
    CWRPSocketReply reply{1, 2, 3, 4, 5, 6};
    reply.Write(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  CBinaryMessage message;
  size_t at = 0;
  while (at < size) {
    size_t taken = 0;
    BOOL complete = FALSE;
    try {
      complete = message.AddReceivedData(data + at, size - at, &taken);
    } catch (const CBinaryMessageException&) {
      break;  // the session ends here
    }
    if (taken == 0 && !complete) break;
    at += taken;
    if (!complete) continue;
    ReadEveryPayload(message);
    message.Reset();
  }

  CWRPRelayHeader header;
  if (header.ReadFromLSP(data, size)) {
    BYTE back[CWRPRelayHeader::kSize];
    header.WriteToLSP(back);
  }

  CLinkSniffer sniffer("10.0.0.1");
  const size_t half = size / 2;
  if (size > 0 && (data[0] & 1) != 0) sniffer.OnServerData(data, half);
  for (size_t from = half; from < size && sniffer.WantsClient(); from += 64)
    sniffer.OnClientData(data + from, size - from < 64 ? size - from : 64);
  DescribeHTTPRequest(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
