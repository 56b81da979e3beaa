// The system's socket headers come before the platform's (see socket_api.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/winsock_options.h"

#include <cerrno>
#include <cstring>

#include "platform/socket_notifier.h"

namespace {

// How an option's value is converted between the two sides.
enum class ValueKind {
  Bool,        // 32-bit word, non-zero is on
  Count,       // 32-bit word
  Linger,      // two 16-bit words: on, seconds
  DontLinger,  // 32-bit word: on means linger off
  Timeout,     // 32-bit word of milliseconds
  Error,       // read only: the pending error, as a Winsock number
  ReadOnly,    // read only: a 32-bit word the system gives as it is
};

// One table row: the Winsock level and option number as the caller passes them, the system's level
// and option they map to, and how the value is converted between the two.
struct WinsockOption {
  DWORD level;
  DWORD option;
  int systemLevel;
  int systemOption;
  ValueKind kind;
};

// FindOption scans these rows in order and takes the first that matches both level and option. The
// DontLinger row maps to SO_LINGER as the Linger row does, but with the on flag inverted.
constexpr WinsockOption kOptions[] = {
    {kWinsockLevelSocket, 0x0001, SOL_SOCKET, SO_DEBUG, ValueKind::Bool},
    {kWinsockLevelSocket, 0x0002, SOL_SOCKET, SO_ACCEPTCONN, ValueKind::ReadOnly},
    {kWinsockLevelSocket, 0x0004, SOL_SOCKET, SO_REUSEADDR, ValueKind::Bool},
    {kWinsockLevelSocket, 0x0008, SOL_SOCKET, SO_KEEPALIVE, ValueKind::Bool},
    {kWinsockLevelSocket, 0x0010, SOL_SOCKET, SO_DONTROUTE, ValueKind::Bool},
    {kWinsockLevelSocket, 0x0020, SOL_SOCKET, SO_BROADCAST, ValueKind::Bool},
    {kWinsockLevelSocket, 0x0080, SOL_SOCKET, SO_LINGER, ValueKind::Linger},
    {kWinsockLevelSocket, 0xFFFFFF7F, SOL_SOCKET, SO_LINGER, ValueKind::DontLinger},
    {kWinsockLevelSocket, 0x0100, SOL_SOCKET, SO_OOBINLINE, ValueKind::Bool},
    {kWinsockLevelSocket, 0x1001, SOL_SOCKET, SO_SNDBUF, ValueKind::Count},
    {kWinsockLevelSocket, 0x1002, SOL_SOCKET, SO_RCVBUF, ValueKind::Count},
    {kWinsockLevelSocket, 0x1003, SOL_SOCKET, SO_SNDLOWAT, ValueKind::Count},
    {kWinsockLevelSocket, 0x1004, SOL_SOCKET, SO_RCVLOWAT, ValueKind::Count},
    {kWinsockLevelSocket, 0x1005, SOL_SOCKET, SO_SNDTIMEO, ValueKind::Timeout},
    {kWinsockLevelSocket, 0x1006, SOL_SOCKET, SO_RCVTIMEO, ValueKind::Timeout},
    {kWinsockLevelSocket, 0x1007, SOL_SOCKET, SO_ERROR, ValueKind::Error},
    {kWinsockLevelSocket, 0x1008, SOL_SOCKET, SO_TYPE, ValueKind::ReadOnly},
    {kWinsockLevelTCP, 0x0001, IPPROTO_TCP, TCP_NODELAY, ValueKind::Bool},
};

const WinsockOption* FindOption(DWORD level, DWORD option) {
  for (const WinsockOption& entry : kOptions)
    if (entry.level == level && entry.option == option) return &entry;
  return nullptr;
}

// Reads four bytes as a little-endian word whatever the host's byte order: bytes 01 02 00 00 give
// 0x201.
DWORD LoadWord(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

void StoreWord(BYTE* p, DWORD value) {
  // Writes the low byte first, the inverse of LoadWord.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}

// Sets the Winsock error and yields SOCKET_ERROR, so a caller can fail in one return statement.
int Fail(int winsockError) {
  WSASetLastError(winsockError);
  return SOCKET_ERROR;
}

int SetSystem(SOCKET s, const WinsockOption& entry, const void* value, socklen_t length) {
  if (::setsockopt(s, entry.systemLevel, entry.systemOption, value, length) != 0)
    return Fail(WinsockErrorFromErrno(errno));
  return 0;
}

template <typename T>
int GetSystem(SOCKET s, const WinsockOption& entry, T* value) {
  // The size passed to the system is that of T, so each caller picks the system type the option
  // uses (int, linger or timeval).
  socklen_t length = sizeof *value;
  if (::getsockopt(s, entry.systemLevel, entry.systemOption, value, &length) != 0)
    return Fail(WinsockErrorFromErrno(errno));
  return 0;
}

}  // namespace

int SocketSetWinsockOption(SOCKET s, SocketTag tag, DWORD level, DWORD option, const BYTE* value,
                           size_t length) {
  const WinsockOption* entry = FindOption(level, option);
  // Unknown and read-only options are refused before the value's length is looked at.
  if (entry == nullptr) return Fail(WSAENOPROTOOPT);
  if (entry->kind == ValueKind::Error || entry->kind == ValueKind::ReadOnly)
    return Fail(WSAENOPROTOOPT);
  // Too long a value is WSAEINVAL; one shorter than the 4 bytes every settable kind reads is
  // WSAEFAULT.
  if (length > kWinsockOptionValueMax) return Fail(WSAEINVAL);
  if (length < 4) return Fail(WSAEFAULT);
  // When CheckTag fails, SOCKET_ERROR is returned with no error set here.
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  switch (entry->kind) {
    case ValueKind::Bool: {
      // Any non-zero word counts as on: 0x100 gives 1.
      const int on = LoadWord(value) != 0 ? 1 : 0;
      return SetSystem(s, *entry, &on, sizeof on);
    }
    case ValueKind::Count: {
      const DWORD word = LoadWord(value);
      // A word above 0x7FFFFFFF would turn negative as an int, so it is refused.
      if (word > 0x7FFFFFFF) return Fail(WSAEINVAL);
      const int count = static_cast<int>(word);
      return SetSystem(s, *entry, &count, sizeof count);
    }
    case ValueKind::Linger: {
      // Each 16-bit half is read on its own: bytes 01 00 1E 00 give on with 30 seconds.
      const linger l{(value[0] | (value[1] << 8)) != 0 ? 1 : 0, value[2] | (value[3] << 8)};
      return SetSystem(s, *entry, &l, sizeof l);
    }
    case ValueKind::DontLinger: {
      // The meaning is inverted: a non-zero word turns lingering off, with 0 seconds.
      const linger l{LoadWord(value) != 0 ? 0 : 1, 0};
      return SetSystem(s, *entry, &l, sizeof l);
    }
    case ValueKind::Timeout: {
      const DWORD ms = LoadWord(value);
      // Milliseconds are split into seconds and microseconds: 2500 gives 2 s and 500000 us.
      const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
      return SetSystem(s, *entry, &tv, sizeof tv);
    }
    default:
      return Fail(WSAENOPROTOOPT);
  }
}

int SocketGetWinsockOption(SOCKET s, SocketTag tag, DWORD level, DWORD option, BYTE* value,
                           size_t* length) {
  *length = 0;
  const WinsockOption* entry = FindOption(level, option);
  if (entry == nullptr) return Fail(WSAENOPROTOOPT);
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  DWORD word = 0;
  switch (entry->kind) {
    case ValueKind::Bool:
    case ValueKind::Count:
    case ValueKind::ReadOnly: {
      int got = 0;
      if (GetSystem(s, *entry, &got) != 0) return SOCKET_ERROR;
      word = static_cast<DWORD>(got);
      // Bool values are folded to 0 or 1; Count and ReadOnly values pass the system's int through
      // as it is.
      if (entry->kind == ValueKind::Bool) word = got != 0 ? 1 : 0;
      break;
    }
    case ValueKind::Error: {
      int got = 0;
      if (GetSystem(s, *entry, &got) != 0) return SOCKET_ERROR;
      // The pending system errno is translated to its Winsock number; no pending error stays 0.
      word = got == 0 ? 0 : static_cast<DWORD>(WinsockErrorFromErrno(got));
      break;
    }
    case ValueKind::Linger:
    case ValueKind::DontLinger: {
      linger l{};
      if (GetSystem(s, *entry, &l) != 0) return SOCKET_ERROR;
      if (entry->kind == ValueKind::DontLinger) {
        // A socket that lingers reads 0 here, one that does not reads 1.
        word = l.l_onoff != 0 ? 0 : 1;
        break;
      }
      // Seconds above 0xFFFF are capped so they fit the high 16-bit word.
      const DWORD seconds = l.l_linger > 0xFFFF ? 0xFFFF : static_cast<DWORD>(l.l_linger);
      // On goes in the low half and seconds in the high: on with 30 seconds is 0x001E0001, stored
      // as 01 00 1E 00.
      word = (l.l_onoff != 0 ? 1 : 0) | (seconds << 16);
      break;
    }
    case ValueKind::Timeout: {
      timeval tv{};
      if (GetSystem(s, *entry, &tv) != 0) return SOCKET_ERROR;
      // Microseconds below a whole millisecond are dropped: 2 s and 500999 us give 2500.
      word = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      break;
    }
  }
  // Every kind is handed back as one 4-byte little-endian word.
  StoreWord(value, word);
  *length = 4;
  return 0;
}
