/*
 * Opens a session's server end through an upstream proxy on a socket that is already connected.
 * SOCKS4Connect resolves the host, sends the request that BuildSOCKS4Request lays out, and checks
 * the 8-byte reply. HTTPConnectTunnel sends a CONNECT line, checks the status line, then reads
 * header lines up to the blank one. Both first refuse a host with control bytes, and each refusal
 * is thrown as a socket exception whose text comes from configuration.
 */
#include "framework/upstream_exchange.h"

#include <algorithm>

#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "net/r4_socket.h"
#include "net/r4_socket_exception.h"
#include "platform/ascii_text.h"
#include "platform/socket_api.h"

namespace {

constexpr BYTE kSOCKS4Version = 4;
constexpr BYTE kSOCKS4CommandConnect = 1;
constexpr size_t kSOCKS4ReplyLength = 8;
constexpr BYTE kSOCKS4Granted = 90;

// How long the tunnel's reply may take, and how much of its header block is read.
constexpr int kConnectReplyTimeoutMs = 30000;
// IsTunnelStatus refuses any shorter line, even one that starts with a tunnel status; for example,
// a bare "HTTP/1.0 200\r\n" has 14 bytes.
constexpr size_t kMinStatusLineLength = 17;  // its line end included
constexpr size_t kMaxReplyHeaderBytes = 65536;

// The status lines that open a tunnel (compared without regard to case on their first 12
// characters). Proxies answer CONNECT with either version.
constexpr const char* kTunnelStatuses[] = {"HTTP/1.0 200", "HTTP/1.1 200"};

// Where an upstream error's text is configured: a registry key and value, plus the format used
// when none is set. Each format takes the host and then the port.
struct UpstreamErrorText {
  const char* key;
  const char* value;
  const char* defaultText;
};
constexpr UpstreamErrorText kNoResponse = {
    "ErrorStrings\\SOCKS", "NoResponse",
    "SOCKS4 connect to %s:%u failed - no response from SOCKS server"};
constexpr UpstreamErrorText kAccessDenied = {
    "ErrorStrings\\SOCKS", "AccessDenied",
    "SOCKS4 connect to %s:%u failed - denied by SOCKS server"};
constexpr UpstreamErrorText kBadResponse = {
    "ErrorStrings\\SSL", "BadResponse",
    "SSLTunnelling connect to %s:%u failed - bad response from HTTP server"};

[[noreturn]] void ThrowUpstreamError(const UpstreamErrorText& error, const std::string& host,
                                     UINT port) {
  // The configured or default format gets host and port filled in. The exception's code is 0,
  // unlike the WSAEINVAL that CheckRequestHost throws.
  ThrowSocketException(
      0, FillConfiguredText(RegGetString(error.key, error.value, error.defaultText), host, &port));
}

bool IsTunnelStatus(const std::string& line) {
  // A line that lacks its closing LF is never taken as a status, whatever it starts with.
  if (line.size() < kMinStatusLineLength || line.back() != '\n') return false;
  return std::any_of(std::begin(kTunnelStatuses), std::end(kTunnelStatuses),
                     [&](const char* status) { return AsciiStartsWithNoCase(line, status); });
}

bool IsBlankLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The address of a dotted text, else of the system's lookup of the name.
DWORD ResolveSOCKS4Target(const std::string& host) {
  // A dotted text parses directly with no lookup. A name that the lookup cannot resolve throws.
  DWORD address = SocketParseAddress(host.c_str());
  if (address != kSocketNoAddress) return address;
  if (!SocketLookupHost(host.c_str(), &address)) ThrowHostLookupFailed(host);
  return address;
}

}  // namespace

bool IsValidRequestHost(const std::string& host) {
  if (host.empty()) return false;
  // Bytes 0x00 to 0x1F and 0x7F count as control. Bytes of 0x80 and above pass, since each char is
  // taken unsigned, so a UTF-8 name is not refused.
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

void CheckRequestHost(const std::string& host) {
  if (IsValidRequestHost(host)) return;
  std::string shown;
  // The host is shown in hex, so a CR or LF in it cannot split the exception text into lines.
  BytesToHex(shown, reinterpret_cast<const BYTE*>(host.data()), host.size());
  ThrowSocketException(WSAEINVAL,
                       "Host name with control characters refused (hex " + shown + ")");
}

std::string BuildSOCKS4Request(DWORD address, UINT port, const std::string& userId) {
  std::string request;
  request += static_cast<char>(kSOCKS4Version);
  request += static_cast<char>(kSOCKS4CommandConnect);
  // The port goes high byte first: port 1080 gives 0x04, 0x38. Bits above 16 are dropped.
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  // The address also goes high byte first: 0x7F000001 gives 7F 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) request += static_cast<char>((address >> shift) & 0xFF);
  // A 100-byte user id keeps its first 80 bytes. An empty one leaves only the closing zero byte.
  request.append(userId, 0, std::min(userId.size(), kMaxSOCKS4UserId));
  request += '\0';
  return request;
}

void SOCKS4Connect(R4Socket& socket, const std::string& host, UINT port,
                   const std::string& userId) {
  CheckRequestHost(host);
  const std::string request = BuildSOCKS4Request(ResolveSOCKS4Target(host), port, userId);
  socket.Send(request.data(), static_cast<int>(request.size()), 0);
  BYTE reply[kSOCKS4ReplyLength] = {};
  // Any count under 8 is treated as no response. Only reply[1] is checked afterwards; the other
  // reply bytes are ignored.
  const int got = socket.ReceiveWithTimeout(reply, static_cast<int>(kSOCKS4ReplyLength), 0);
  if (got < static_cast<int>(kSOCKS4ReplyLength)) ThrowUpstreamError(kNoResponse, host, port);
  if (reply[1] != kSOCKS4Granted) ThrowUpstreamError(kAccessDenied, host, port);
}

void HTTPConnectTunnel(R4Socket& socket, const std::string& host, UINT port) {
  CheckRequestHost(host);
  // The host goes unquoted into the request line, which is why CheckRequestHost runs first: a CR
  // or LF in it would add lines to the request.
  socket.SendFormatted("CONNECT %s:%u HTTP/1.0\r\n\r\n", host.c_str(), port);
  std::string line;
  socket.ReadLine(line, kConnectReplyTimeoutMs);
  if (!IsTunnelStatus(line)) ThrowUpstreamError(kBadResponse, host, port);
  // The header lines up to the blank one belong to the reply, not to the tunnel.
  size_t headerBytes = 0;
  for (;;) {
    socket.ReadLine(line, kConnectReplyTimeoutMs);
    // An empty line, or one without its LF, is a bad response rather than the end of the headers.
    if (line.empty() || line.back() != '\n') ThrowUpstreamError(kBadResponse, host, port);
    if (IsBlankLine(line)) return;
    // Only non-blank header lines count towards the cap. A proxy that keeps sending headers is
    // refused once their sum passes kMaxReplyHeaderBytes.
    headerBytes += line.size();
    if (headerBytes > kMaxReplyHeaderBytes) ThrowUpstreamError(kBadResponse, host, port);
  }
}
