// The engine's ICMP echo: the library loaded at start-up and one probe at a time.
#include "engine/korvane_engine.h"

namespace {

// What a ping sends: no data, time-to-live 6, a wait of 2000 ms.
constexpr BYTE kPingTtl = 6;
constexpr DWORD kPingTimeoutMs = 2000;

}  // namespace

void CKorvaneEngine::LoadIcmp() {
  IcmpLibrary library;
  const BOOL complete = LoadIcmpLibrary(&library) && library.IcmpCreateFile != nullptr &&
                        library.IcmpCloseHandle != nullptr && library.IcmpSendEcho != nullptr;
  m_Icmp = complete ? library : IcmpLibrary{};
  m_bIcmpLoaded = complete;
}

BOOL CKorvaneEngine::Ping(DWORD address) {
  if (!m_bIcmpLoaded) return FALSE;
  const ICMP_HANDLE handle = m_Icmp.IcmpCreateFile();
  if (handle == nullptr) return FALSE;
  IcmpEchoOptions options;
  options.Ttl = kPingTtl;
  IcmpEchoReply reply;
  const DWORD replies = m_Icmp.IcmpSendEcho(handle, IcmpAddressFromHostOrder(address), nullptr, 0,
                                            &options, &reply, sizeof reply, kPingTimeoutMs);
  m_Icmp.IcmpCloseHandle(handle);
  return replies > 0 && reply.Status == kIcmpStatusSuccess ? TRUE : FALSE;
}
