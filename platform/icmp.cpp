/*
 * Sends ICMP echoes over one socket per handle, preferring an unprivileged ping socket and falling
 * back to a raw one. LoadIcmpLibrary only tests that such a socket opens, then publishes the three
 * entry points. CreateIcmpHandle opens the handle's own socket and picks a 16-bit identifier.
 * SendIcmpEcho builds and checksums one request, sends it, and then reads packets until the
 * deadline. It drops any packet that is not an echo reply from the destination carrying its
 * sequence number (and, on a raw socket, its identifier). Sequence numbers come from one atomic
 * counter shared by all handles.
 */
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

struct IcmpHandleObject {
  int fd = -1;
  bool raw = false;  // a raw socket sees IP headers and every host's echoes
  WORD id = 0;       // the identifier of our requests on a raw socket
};

namespace {

constexpr size_t kMaxPacket = 1500;
constexpr BYTE kEchoRequest = ICMP_ECHO;
constexpr BYTE kEchoReply = ICMP_ECHOREPLY;

std::atomic<WORD> g_nextSequence{1};

// The unprivileged ping socket first; a raw socket where ping sockets are not permitted.
int OpenIcmpSocket(bool* raw) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    *raw = false;
    return fd;
  }
  fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  *raw = fd >= 0;
  return fd;
}

// Computes the one's-complement sum of big-endian 16-bit words. An odd last byte is padded with a
// zero low byte, and carries are folded back in. For example, words 0xFFFF and 0x0002 sum to
// 0x10001, which folds to 0x0002, giving a result of 0xFFFD.
WORD Checksum(const BYTE* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<WORD>(~sum);
}

ICMP_HANDLE CreateIcmpHandle() {
  bool raw = false;
  const int fd = OpenIcmpSocket(&raw);
  if (fd < 0) return nullptr;
  auto* handle = new IcmpHandleObject;
  handle->fd = fd;
  handle->raw = raw;
  // Mixes the process id with the handle's address, kept to 16 bits, to tell this handle's echoes
  // apart on a raw socket.
  handle->id = static_cast<WORD>(getpid() ^ reinterpret_cast<uintptr_t>(handle));
  return handle;
}

BOOL CloseIcmpHandle(ICMP_HANDLE handle) {
  if (handle == nullptr) return FALSE;
  close(handle->fd);
  delete handle;
  return TRUE;
}

// The ICMP message inside a received packet (a raw socket's packets start with the IP header);
// nullptr when the packet is too short to hold an echo header.
const BYTE* IcmpPart(const IcmpHandleObject& handle, const BYTE* packet, size_t length,
                     size_t* icmpLength) {
  size_t offset = 0;
  if (handle.raw) {
    if (length < sizeof(iphdr)) return nullptr;
    // The low nibble of the first byte is the header length in 32-bit words, so 0x45 gives a
    // 20-byte offset.
    offset = static_cast<size_t>(packet[0] & 0x0F) * 4;
  }
  if (offset + ICMP_MINLEN > length) return nullptr;
  *icmpLength = length - offset;
  return packet + offset;
}

DWORD SendIcmpEcho(ICMP_HANDLE handle, DWORD destination, const void* data, WORD size,
                   const IcmpEchoOptions* options, void* replyBuffer, DWORD replySize,
                   DWORD timeoutMs) {
  // Invalid arguments return 0 without touching the reply buffer. Data may be at most 1500 - 8 =
  // 1492 bytes.
  if (handle == nullptr || replyBuffer == nullptr || replySize < sizeof(IcmpEchoReply) ||
      size > kMaxPacket - ICMP_MINLEN) {
    return 0;
  }
  auto* reply = static_cast<IcmpEchoReply*>(replyBuffer);
  *reply = IcmpEchoReply{};
  // This status stays if sending fails; once the request is sent, a missing reply is reported as a
  // timeout.
  reply->Status = kIcmpStatusGeneralFailure;
  if (options != nullptr) {
    const int ttl = options->Ttl;
    const int tos = options->Tos;
    setsockopt(handle->fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    setsockopt(handle->fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }

  const WORD sequence = g_nextSequence.fetch_add(1);
  // Zero-filled so that the checksum field is 0 while the sum is taken.
  BYTE request[kMaxPacket] = {};
  request[0] = kEchoRequest;
  request[4] = static_cast<BYTE>(handle->id >> 8);  // a ping socket puts in its own identifier
  request[5] = static_cast<BYTE>(handle->id);
  request[6] = static_cast<BYTE>(sequence >> 8);
  request[7] = static_cast<BYTE>(sequence);
  if (size > 0 && data != nullptr) std::memcpy(request + ICMP_MINLEN, data, size);
  const size_t requestLength = ICMP_MINLEN + size;
  const WORD sum = Checksum(request, requestLength);
  request[2] = static_cast<BYTE>(sum >> 8);
  request[3] = static_cast<BYTE>(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  ssize_t sent;
  do {
    sent = sendto(handle->fd, request, requestLength, MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return 0;

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  reply->Status = kIcmpStatusTimedOut;
  for (;;) {
    const auto now = Clock::now();
    // A zero timeout returns here on the first pass, right after sending.
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd waiting{handle->fd, POLLIN, 0};
    // duration_cast truncates, so one millisecond is added: with 0.6 ms left, poll still waits 1
    // ms instead of returning at once.
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline decides

    BYTE packet[kMaxPacket];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps the read from blocking if the packet that poll reported is already gone.
    const ssize_t got = recvfrom(handle->fd, packet, sizeof packet, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) continue;
    size_t icmpLength = 0;
    const BYTE* icmp = IcmpPart(*handle, packet, static_cast<size_t>(got), &icmpLength);
    if (icmp == nullptr || icmp[0] != kEchoReply) continue;
    if (from.sin_addr.s_addr != destination) continue;
    const WORD gotSequence = static_cast<WORD>(icmp[6] << 8 | icmp[7]);
    const WORD gotId = static_cast<WORD>(icmp[4] << 8 | icmp[5]);
    if (gotSequence != sequence || (handle->raw && gotId != handle->id)) continue;

    reply->Address = from.sin_addr.s_addr;
    reply->Status = kIcmpStatusSuccess;
    // Measured in whole milliseconds, from just after the request was sent.
    reply->RoundTripTime = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return 1;
  }
}

}  // namespace

BOOL LoadIcmpLibrary(IcmpLibrary* library) {
  bool raw = false;
  // The socket is opened only to learn whether echoes may be sent, and is closed at once; each
  // handle opens its own.
  const int fd = OpenIcmpSocket(&raw);
  if (fd < 0) return FALSE;
  close(fd);
  library->IcmpCreateFile = &CreateIcmpHandle;
  library->IcmpCloseHandle = &CloseIcmpHandle;
  library->IcmpSendEcho = &SendIcmpEcho;
  return TRUE;
}

DWORD IcmpAddressFromHostOrder(DWORD address) { return htonl(address); }
