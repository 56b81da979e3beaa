/*
 * Encodes the engine's redirector commands and decodes the LSP's replies and requests field by
 * field through CBinaryMessage. The readers read every field in turn and decide success once at
 * the end with IsReadPastEnd, so a caller must not use the fields of a Read that answered false.
 * The relay header is the one format read from raw bytes, with its own byte orders per field.
 */
#include "proxies/redirector/wrp_messages.h"

#include <algorithm>

#include "proxies/redirector/wrp_protocol.h"

namespace {

// Reads the strings in order; from the first one that is too long, the rest stay empty (the
// read position stays on it, so every later read would see it again).
void ReadShortStrings(CBinaryMessage& in, std::initializer_list<std::string*> strings) {
  bool refused = false;
  for (std::string* pText : strings) {
    pText->clear();
    if (refused) continue;
    // The buffer holds at most kWRPMaxString characters and the NUL.
    char buffer[kWRPMaxString + 1];
    size_t size = sizeof buffer;
    if (in.GetString(buffer, size) != 0) {
      refused = true;
      continue;
    }
    // The returned size counts the terminating NUL, so "bob" comes back as 4 and 3 characters are
    // kept.
    pText->assign(buffer, size - 1);
  }
}

}  // namespace

bool WriteVersionCommand(CBinaryMessage& out) { return out.PutBYTE(1) && out.PutBYTE(0); }

bool WriteAuthenticateCommand(CBinaryMessage& out, BYTE method, const std::string& challenge) {
  if (!out.PutBYTE(method) || !out.PutBYTE(1)) return false;
  // Only the digest method carries a challenge; any other method is just the method byte and 1.
  return method != kWRPMethodDigest || out.PutString(challenge);
}

bool WriteClientInfoCommand(CBinaryMessage& out) {
  // The item count 3 comes first, then one code for each item asked for.
  return out.PutBYTE(3) && out.PutBYTE(kWRPInfoComputerName) && out.PutBYTE(kWRPInfoLogonName) &&
         out.PutBYTE(kWRPInfoProgramName);
}

bool WriteErrorCommand(CBinaryMessage& out, DWORD code, BYTE flag) {
  return out.PutDWORD(code) && out.PutBYTE(flag);
}

bool CWRPVersionReply::Read(CBinaryMessage& in) {
  Major = in.GetBYTE();
  Minor = in.GetBYTE();
  const BYTE count = in.GetBYTE();
  Methods.clear();
  // A count of 3 followed by only 2 bytes keeps 2 methods and answers false; a method byte read
  // past the end is not kept.
  for (BYTE i = 0; i < count && !in.IsReadPastEnd(); ++i) {
    const BYTE method = in.GetBYTE();
    if (!in.IsReadPastEnd()) Methods.push_back(method);
  }
  return !in.IsReadPastEnd();
}

bool CWRPVersionReply::Offers(BYTE method) const {
  return std::find(Methods.begin(), Methods.end(), method) != Methods.end();
}

bool CWRPClientInfoReply::Read(CBinaryMessage& in) {
  ReadShortStrings(in, {&ComputerName, &LogonName, &ProgramName});
  return !in.IsReadPastEnd();
}

bool CWRPAuthenticateReply::Read(CBinaryMessage& in) {
  Method = in.GetBYTE();
  // The byte is read and thrown away so that the strings that follow start at the right place.
  in.GetBYTE();  // carries nothing
  ReadShortStrings(in, {&UserName, &Secret});
  return !in.IsReadPastEnd();
}

bool CWRPBindArgs::Read(CBinaryMessage& in) {
  SocketType = in.GetBYTE();
  LSPAddress = in.GetDWORD();
  LSPPort = in.GetWORD();
  BindAddress = in.GetDWORD();
  BindPort = in.GetWORD();
  return !in.IsReadPastEnd();
}

bool CWRPConnectArgs::Read(CBinaryMessage& in) {
  SocketType = in.GetBYTE();
  Handle = in.GetDWORD();
  LSPAddress = in.GetDWORD();
  LSPPort = in.GetWORD();
  DestinationAddress = in.GetDWORD();
  DestinationPort = in.GetWORD();
  return !in.IsReadPastEnd();
}

bool CWRPHandleArgs::Read(CBinaryMessage& in, bool withBacklog) {
  Handle = in.GetDWORD();
  // The backlog byte is read only for LISTEN; for CLOSESOCKET the payload ends after the handle.
  Backlog = withBacklog ? in.GetBYTE() : 0;
  return !in.IsReadPastEnd();
}

bool CWRPSocketOptionArgs::Read(CBinaryMessage& in, bool withValue) {
  Handle = in.GetDWORD();
  Level = in.GetDWORD();
  Option = in.GetDWORD();
  Value.clear();
  // Without a value the read ends after the three words; a payload already short stops here too.
  if (!withValue || in.IsReadPastEnd()) return !in.IsReadPastEnd();
  const DWORD length = in.GetDWORD();
  // Nothing longer than the message can follow, and no option value is longer than 256 bytes.
  if (in.IsReadPastEnd() || length > 256 || length > CBinaryMessage::kMaxMessageSize) return false;
  Value.resize(length);
  // Value already has the claimed length, so GetRaw must fill all of it; a length of 0 reads
  // nothing.
  return in.GetRaw(Value.data(), length) == TRUE;
}

bool CWRPSocketReply::Write(CBinaryMessage& out) const {
  // 20 bytes in this order: error, handle, first address, first port, second address, second port.
  return out.PutDWORD(Error) && out.PutDWORD(Handle) && out.PutDWORD(Address1) &&
         out.PutWORD(Port1) && out.PutDWORD(Address2) && out.PutWORD(Port2);
}

bool CWRPAcceptCommand::Write(CBinaryMessage& out) const {
  // 22 bytes: handle, then the engine's, the peer's and the local endpoints, each as an address
  // word and a port word.
  return out.PutDWORD(Handle) && out.PutDWORD(EngineAddress) && out.PutWORD(EnginePort) &&
         out.PutDWORD(PeerAddress) && out.PutWORD(PeerPort) && out.PutDWORD(LocalAddress) &&
         out.PutWORD(LocalPort);
}

bool CWRPRelayHeader::ReadFromLSP(const BYTE* data, size_t length) {
  if (length < kSize) return false;
  // The handle is little-endian (bytes 01 00 00 00 give 1), while the address in bytes 4 to 7 and
  // the port in bytes 8 and 9 are big-endian.
  Handle = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
           (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
  Address = (static_cast<DWORD>(data[4]) << 24) | (static_cast<DWORD>(data[5]) << 16) |
            (static_cast<DWORD>(data[6]) << 8) | data[7];
  Port = static_cast<WORD>((data[8] << 8) | data[9]);
  return true;
}

void CWRPRelayHeader::WriteToLSP(BYTE* data) const {
  // The caller's buffer must hold kSize bytes. The handle goes out big-endian, so a handle read
  // from 01 00 00 00 is written back as 00 00 00 01.
  const DWORD fields[2] = {Handle, Address};
  for (int f = 0; f < 2; ++f)
    for (int i = 0; i < 4; ++i) data[f * 4 + i] = static_cast<BYTE>(fields[f] >> (24 - 8 * i));
  data[8] = static_cast<BYTE>(Port >> 8);
  data[9] = static_cast<BYTE>(Port);
}
