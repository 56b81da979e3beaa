/*
 * Puts Winsock-style calls over IPv4 POSIX sockets: each call returns SOCKET_ERROR or
 * INVALID_SOCKET on failure and leaves a Winsock error, converted from errno, for WSAGetLastError.
 * A call that takes a tag first checks it with socket_notifier and, after the system call, tells
 * the registration what happened (listening, accepted, connecting, received, send found no room).
 * The registration can then raise notifications and keep status flags, byte counts and addresses,
 * which later calls ask before the system. Addresses and ports cross the interface in host byte
 * order. The splice calls move stream bytes between two sockets through a non-blocking pipe, and
 * host lookups try the test host table first.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/host_table_for_tests.h"
#include "platform/message_queue.h"
#include "platform/network_interfaces.h"
#include "platform/socket_notifier.h"

// Send and receive flags are handed to the system unchanged, so the caller's Winsock values must
// equal Linux's.
static_assert(MSG_OOB == 0x01 && MSG_PEEK == 0x02 && MSG_DONTROUTE == 0x04,
              "the send and receive flags have Winsock's values");

namespace {

using socket_notifier::Change;

// Converts the errno and returns SOCKET_ERROR, so a failing call can end in one statement.
int FailWithErrno(int error) {
  WSASetLastError(WinsockErrorFromErrno(error));
  return SOCKET_ERROR;
}

int FailWith(int winsockError) {
  WSASetLastError(winsockError);
  return SOCKET_ERROR;
}

// Takes host order and gives network order: address 0x7F000001 and port 80 are stored as their
// big-endian forms.
sockaddr_in MakeAddress(DWORD address, WORD port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  sin.sin_port = htons(port);
  return sin;
}

// Either output may be null and is then skipped.
void SplitAddress(const sockaddr_in& sin, DWORD* address, WORD* port) {
  if (address) *address = ntohl(sin.sin_addr.s_addr);
  if (port) *port = ntohs(sin.sin_port);
}

// The socket's file status flags, from its registration when that knows them; -1 on failure.
int StatusFlags(SOCKET s, SocketTag tag) {
  int flags = 0;
  if (socket_notifier::KnownStatusFlags(s, tag, &flags)) return flags;
  // fcntl gives -1 with errno set on failure, which callers pass on through FailWithErrno.
  return ::fcntl(s, F_GETFL);
}

bool IsBlocking(SOCKET s, SocketTag tag) {
  const int flags = StatusFlags(s, tag);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// When the registration does not know the type, SO_TYPE is asked; a failing getsockopt counts as
// not a datagram socket.
bool IsDatagram(SOCKET s, SocketTag tag) {
  bool datagram = false;
  if (socket_notifier::KnownDatagram(s, tag, &datagram)) return datagram;
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

int SetIntOption(SOCKET s, SocketTag tag, int level, int name, int value) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  // A failed tag check returns before this without setting any error here.
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) return FailWithErrno(errno);
  return 0;
}

// Waits for a connect that a signal interrupted; Linux goes on with it meanwhile.
// Waits for a connect under way to end, at most `milliseconds` (-1: for as long as it takes);
// its errno (0 when connected), ETIMEDOUT when the time ran out first.
int FinishConnect(SOCKET s, int milliseconds = -1) {
  pollfd p{s, POLLOUT, 0};
  // With -1 the sum wraps, but the deadline is then never read, because the wait stays -1.
  const uint64_t deadline = MonotonicMilliseconds() + static_cast<uint64_t>(milliseconds);
  int ready;
  for (;;) {
    int wait = -1;
    if (milliseconds >= 0) {
      const uint64_t now = MonotonicMilliseconds();
      // Example: 5000 ms asked at time 1000 gives deadline 6000; a poll interrupted at 3500 waits
      // again for 2500.
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    ready = ::poll(&p, 1, wait);
    // Only an interrupted poll is repeated, each time with the time that remains.
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  // POLLOUT means only that the attempt has ended; SO_ERROR tells whether it connected (0) or why
  // it failed.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Connect outcomes that Winsock reports only through FD_CONNECT on a non-blocking socket.
bool IsConnectOutcome(int error) {
  return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
         error == ETIMEDOUT;
}

}  // namespace

BOOL SocketStartNotifications() { return socket_notifier::StartNotificationThread() ? TRUE : FALSE; }

SOCKET SocketOpen(int type) {
  int kind;
  if (type == SOCKET_STREAM)
    kind = SOCK_STREAM;
  else if (type == SOCKET_DATAGRAM)
    kind = SOCK_DGRAM;
  else
    return FailWith(WSAESOCKTNOSUPPORT);
  // SOCK_CLOEXEC keeps the socket from passing into programs this process executes.
  const int s = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
  if (s < 0) return FailWithErrno(errno);
  return s;
}

SOCKET SocketOpenRegistered(int type, DWORD ownerThreadId, SocketNotifyFunction function,
                            void* context, SocketTag* tag) {
  *tag = kNoSocketTag;
  // Only a callback registration needs the notification thread; one owned by a thread does not
  // start it here.
  if (function != nullptr && !socket_notifier::StartNotificationThread()) {
    WSASetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
  const SOCKET s = SocketOpen(type);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  *tag = socket_notifier::RegisterNew(s, type == SOCKET_DATAGRAM, function ? 0 : ownerThreadId,
                                      function, context);
  // The registration's error is read before close and set again after it, so the caller sees why
  // registering failed.
  if (*tag == kNoSocketTag) {
    const int error = WSAGetLastError();
    ::close(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}

SocketTag SocketRegisterThread(SOCKET s, DWORD ownerThreadId) {
  return socket_notifier::Register(s, ownerThreadId, nullptr, nullptr);
}

SocketTag SocketRegisterCallback(SOCKET s, SocketNotifyFunction function, void* context) {
  // A callback registration with no function would have nothing to call.
  if (function == nullptr) {
    WSASetLastError(WSAEINVAL);
    return kNoSocketTag;
  }
  if (!socket_notifier::StartNotificationThread()) {
    WSASetLastError(WSAENOBUFS);
    return kNoSocketTag;
  }
  return socket_notifier::Register(s, 0, function, context);
}

void SocketUnregister(SOCKET s, SocketTag tag) { socket_notifier::Unregister(s, tag); }

int SocketClose(SOCKET s, SocketTag tag) { return socket_notifier::Close(s, tag, false); }

int closesocket(SOCKET s) { return socket_notifier::Close(s, kNoSocketTag, true); }

int WSAAsyncSelect(SOCKET s, SocketTag tag, DWORD events) {
  return socket_notifier::Select(s, tag, events);
}

int SocketSetBlocking(SOCKET s, SocketTag tag, BOOL blocking) {
  if (!socket_notifier::CheckTagForBlockingCall(s, tag)) return SOCKET_ERROR;
  // Example: flags O_RDWR|O_NONBLOCK with blocking TRUE give O_RDWR; when nothing changes, fcntl
  // F_SETFL is not called.
  const int flags = StatusFlags(s, tag);
  if (flags < 0) return FailWithErrno(errno);
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(s, F_SETFL, wanted) != 0) return FailWithErrno(errno);
  // Noting the flags lets later IsBlocking and StatusFlags calls skip fcntl.
  socket_notifier::NoteStatusFlags(s, tag, wanted);
  return 0;
}

int SocketBind(SOCKET s, SocketTag tag, DWORD address, WORD port) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  // SO_REUSEADDR on stream sockets lets a listener bind a port whose old connections are still in
  // TIME_WAIT; its result is not checked.
  if (!IsDatagram(s, tag)) {
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const sockaddr_in sin = MakeAddress(address, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0)
    return FailWithErrno(errno);
  return 0;
}

int SocketListen(SOCKET s, SocketTag tag, int backlog) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  if (::listen(s, backlog) != 0) return FailWithErrno(errno);
  // Noted only once listen has succeeded.
  socket_notifier::Note(s, tag, Change::Listening);
  return 0;
}

SOCKET SocketAccept(SOCKET s, SocketTag tag) {
  if (!socket_notifier::CheckTag(s, tag)) return INVALID_SOCKET;
  int accepted;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // Non-blocking from the start, as nearly every session selects notifications for it at once (see
  // RegisterAccepted): no call to switch it then.
  while ((accepted = ::accept4(s, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK)) < 0 &&
         errno == EINTR) {
    // accept4 may have shortened length, so each retry starts again from the full size.
    length = sizeof peer;
  }
  const int error = errno;
  // The registration is told even when accept failed, with errno kept in advance so the call
  // cannot change it.
  socket_notifier::Note(s, tag, Change::Accepted);
  if (accepted < 0) return FailWithErrno(error);
  if (length < sizeof peer) peer = sockaddr_in{};  // not an IPv4 peer: nothing to keep
  DWORD peerAddress = 0;
  WORD peerPort = 0;
  SplitAddress(peer, &peerAddress, &peerPort);
  // A connection to a listener bound to one address is to that address and the listener's
  // port; one bound to every address leaves the local address to be asked.
  DWORD localAddress = 0;
  WORD localPort = 0;
  if (SocketGetLocalAddress(s, tag, &localAddress, &localPort) != 0) localAddress = 0;
  // The accepted socket's addresses go to the notifier along with it.
  socket_notifier::RegisterAccepted(accepted, peerAddress, peerPort, localAddress, localPort);
  return accepted;
}

int SocketConnect(SOCKET s, SocketTag tag, DWORD address, WORD port) {
  if (!socket_notifier::CheckTagForBlockingCall(s, tag)) return SOCKET_ERROR;
  // The mode is read before connect, as it decides how each outcome is reported.
  const bool blocking = IsBlocking(s, tag);
  const sockaddr_in sin = MakeAddress(address, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) {
    if (IsDatagram(s, tag)) return 0;  // a datagram socket only chose its peer
    // On a non-blocking stream socket even an immediate success may be left to FD_CONNECT, when
    // the registration takes it.
    if (!blocking && socket_notifier::Note(s, tag, Change::Connecting, 0))
      return FailWith(WSAEWOULDBLOCK);  // FD_CONNECT tells the caller
    socket_notifier::Note(s, tag, Change::Connected);
    return 0;
  }
  int error = errno;
  if (blocking) {
    // A blocking connect interrupted by a signal is still under way in the kernel, so it is waited
    // for without limit rather than reported as failed.
    if (error == EINTR) error = FinishConnect(s);
    if (error != 0) return FailWithErrno(error);
    socket_notifier::Note(s, tag, Change::Connected);
    return 0;
  }
  // For a non-blocking socket an attempt still under way is reported as would-block, and the
  // outcome arrives later.
  if (error == EINPROGRESS || error == EINTR) {
    socket_notifier::Note(s, tag, Change::Connecting, 0);
    return FailWith(WSAEWOULDBLOCK);
  }
  // An immediate refusal or unreachable network on a non-blocking socket is likewise turned into
  // would-block when the registration takes it, so the caller learns of it only by FD_CONNECT.
  if (IsConnectOutcome(error) && socket_notifier::Note(s, tag, Change::Connecting, error))
    return FailWith(WSAEWOULDBLOCK);
  return FailWithErrno(error);
}

int SocketConnectWithin(SOCKET s, SocketTag tag, DWORD address, WORD port, DWORD milliseconds) {
  if (!socket_notifier::CheckTagForBlockingCall(s, tag)) return SOCKET_ERROR;
  // Only a blocking stream socket gets the time limit; other sockets take the plain connect.
  if (!IsBlocking(s, tag) || IsDatagram(s, tag)) return SocketConnect(s, tag, address, port);
  const int flags = ::fcntl(s, F_GETFL);
  // The socket is made non-blocking for the attempt alone so that the wait can be bounded, and its
  // flags are restored afterwards whatever the outcome.
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno(errno);
  const sockaddr_in sin = MakeAddress(address, port);
  int error = ::connect(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0 ? 0 : errno;
  // poll takes an int, so 0xFFFFFFFF ms is capped at INT_MAX, roughly 24.8 days.
  if (error == EINPROGRESS || error == EINTR)
    error = FinishConnect(s, static_cast<int>(std::min<DWORD>(milliseconds, INT_MAX)));
  ::fcntl(s, F_SETFL, flags);
  if (error != 0) return FailWithErrno(error);
  socket_notifier::Note(s, tag, Change::Connected);
  return 0;
}

// A blocking socket keeps sending until all length bytes are gone; a non-blocking one makes a
// single send, and a zero length still makes one call.
int SocketSend(SOCKET s, SocketTag tag, const void* data, int length, int flags) {
  if (!socket_notifier::CheckTagForBlockingCall(s, tag)) return SOCKET_ERROR;
  if (length < 0) return FailWith(WSAEINVAL);
  const bool blocking = IsBlocking(s, tag);
  const char* bytes = static_cast<const char*>(data);
  int sent = 0;
  do {
    const ssize_t n = ::send(s, bytes + sent, static_cast<size_t>(length - sent),
                             flags | MSG_NOSIGNAL);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (sent > 0 && !blocking) return sent;
      if (error == EAGAIN || error == EWOULDBLOCK)
        socket_notifier::Note(s, tag, Change::SendWouldBlock);
      return FailWithErrno(error);
    }
    sent += static_cast<int>(n);
  } while (blocking && sent < length);
  return sent;
}

namespace {

// Waits until the socket has room to send, or has failed (a shutdown by another thread too).
void WaitWritable(SOCKET s) {
  pollfd p{s, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool SigpipeIgnored() {
  struct sigaction current{};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

// Sends everything in either mode, waiting with poll whenever the socket is full instead of
// returning would-block.
int SocketSendAll(SOCKET s, SocketTag tag, const void* data, int length, int flags) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  if (length < 0) return FailWith(WSAEINVAL);
  const char* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(s, bytes + sent, static_cast<size_t>(length - sent),
                             flags | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<int>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return FailWithErrno(error);
    // Full: wait for room. A shutdown from another thread wakes the wait with an error or a
    // hang-up, and the next send reports it.
    WaitWritable(s);
  }
  return sent;
}

namespace {

// What a splice pipe grows to, and the pages that the process's grown pipes may hold together:
// half of the system's soft limit for one user, whose further pipes would otherwise be made
// small (0: no limit).
constexpr int kGrownPipeBytes = 1024 * 1024;
// The pages the process's grown pipes hold together; it is shared by all threads, so it is atomic.
std::atomic<long> g_grownPipePages{0};

long GrownPipePageBudget() {
  // The limit is read once, on first use; e.g. a soft limit of 16384 pages gives a budget of 8192,
  // while 0 or an unreadable file gives -1, which no pipe can exceed.
  static const long budget = [] {
    std::FILE* file = std::fopen("/proc/sys/fs/pipe-user-pages-soft", "r");
    long pages = 0;
    if (file != nullptr) {
      if (std::fscanf(file, "%ld", &pages) != 1) pages = 0;
      std::fclose(file);
    }
    return pages > 0 ? pages / 2 : -1;
  }();
  return budget;
}

// Divides by 4096: 1 MiB counts as 256 pages.
long PagesOf(int bytes) { return bytes / 4096; }

// Grows a pipe that its traffic has filled, once, when the budget allows.
void GrowSplicePipe(SocketSplicePipe* pipe) {
  if (!pipe->mayGrow) return;
  // mayGrow is cleared before anything else, so each pipe is tried only once, even when the
  // attempt fails.
  pipe->mayGrow = false;
  const long budget = GrownPipePageBudget();
  const long pages = PagesOf(kGrownPipeBytes);
  // The pages are reserved before the check so that concurrent pipes cannot both pass it; e.g.
  // 8064 used plus 256 exceeds 8192, so the reservation is given back.
  if (budget >= 0 && g_grownPipePages.fetch_add(pages) + pages > budget) {
    g_grownPipePages -= pages;
    return;
  }
  const int size = ::fcntl(pipe->writeEnd, F_SETPIPE_SZ, kGrownPipeBytes);
  if (size < 0) {
    g_grownPipePages -= pages;
    return;
  }
  // The kernel's answer is kept, as it may differ from the size asked for.
  pipe->capacity = size;
  // grown marks that closing the pipe must give its pages back to the budget.
  pipe->grown = true;
}

}  // namespace

BOOL SocketOpenSplicePipe(SocketSplicePipe* pipe) {
  // Unlike the sends here, splice takes no MSG_NOSIGNAL flag, so splice pipes are opened only
  // while SIGPIPE is ignored.
  if (!SigpipeIgnored()) {
    FailWith(WSAEOPNOTSUPP);
    return FALSE;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    FailWithErrno(errno);
    return FALSE;
  }
  pipe->readEnd = ends[0];
  pipe->writeEnd = ends[1];
  pipe->capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
  // A failed F_GETPIPE_SZ gives -1 and so rules out growth.
  pipe->mayGrow = pipe->capacity > 0 && pipe->capacity < kGrownPipeBytes;
  pipe->grown = false;
  return TRUE;
}

void SocketCloseSplicePipe(SocketSplicePipe* pipe) {
  if (pipe->readEnd >= 0) ::close(pipe->readEnd);
  if (pipe->writeEnd >= 0) ::close(pipe->writeEnd);
  if (pipe->grown) g_grownPipePages -= PagesOf(kGrownPipeBytes);
  // The ends are reset, so a second call closes nothing and releases nothing.
  pipe->readEnd = pipe->writeEnd = -1;
  pipe->capacity = 0;
  pipe->mayGrow = false;
  pipe->grown = false;
}

int SocketSplice(SOCKET from, SocketTag fromTag, SOCKET to, SocketTag toTag, int length,
                 SocketSplicePipe* pipe, int* taken, int* given) {
  *taken = 0;
  *given = 0;
  if (!socket_notifier::CheckTag(from, fromTag) || !socket_notifier::CheckTag(to, toTag))
    return SOCKET_ERROR;
  if (length <= 0) return FailWith(WSAEINVAL);
  ssize_t in;
  while ((in = ::splice(from, nullptr, pipe->writeEnd, nullptr, static_cast<size_t>(length),
                        SPLICE_F_MOVE | SPLICE_F_NONBLOCK)) < 0 &&
         errno == EINTR) {
  }
  const int error = errno;
  // The registration is told of every attempt, with the count of bytes taken, or 0 when none were.
  socket_notifier::Note(from, fromTag, Change::Received, in > 0 ? static_cast<int>(in) : 0);
  // The callers splice only what is waiting: nothing taken means an urgent mark stands first.
  if (in == 0 || (in < 0 && (error == EAGAIN || error == EWOULDBLOCK)))
    return FailWith(WSAEOPNOTSUPP);
  if (in < 0) return FailWithErrno(error);
  *taken = static_cast<int>(in);
  // A read that fills the whole pipe suggests heavy traffic, so the pipe grows, budget allowing.
  if (pipe->mayGrow && *taken >= pipe->capacity) GrowSplicePipe(pipe);
  // Everything taken is sent on before returning, so a successful call leaves the pipe empty;
  // after an error, *taken and *given show how much is still in the pipe.
  while (*given < *taken) {
    const ssize_t out = ::splice(pipe->readEnd, nullptr, to, nullptr,
                                 static_cast<size_t>(*taken - *given),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (out > 0) {
      *given += static_cast<int>(out);
      continue;
    }
    // A splice that moved nothing is treated as a closed destination.
    const int sendError = out == 0 ? EPIPE : errno;
    if (sendError == EINTR) continue;
    if (sendError != EAGAIN && sendError != EWOULDBLOCK) return FailWithErrno(sendError);
    WaitWritable(to);
  }
  return 0;
}

int SocketSendTo(SOCKET s, SocketTag tag, const void* data, int length, int flags,
                 DWORD address, WORD port) {
  if (!socket_notifier::CheckTagForBlockingCall(s, tag)) return SOCKET_ERROR;
  if (length < 0) return FailWith(WSAEINVAL);
  const sockaddr_in sin = MakeAddress(address, port);
  ssize_t n;
  // A datagram goes in one call; only an interrupted call is repeated.
  while ((n = ::sendto(s, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&sin), sizeof sin)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK)
      socket_notifier::Note(s, tag, Change::SendWouldBlock);
    return FailWithErrno(error);
  }
  return static_cast<int>(n);
}

namespace {

// What a receive tells the socket's registration: a stream receive that took fewer bytes than it
// asked for, or found none, left none behind.
Change ReceiveChange(ssize_t n, int length, int flags, int error) {
  if (flags & MSG_OOB) return Change::ReceivedOob;
  if (flags & (MSG_PEEK | MSG_WAITALL)) return Change::Received;
  if (n > 0 && n < length) return Change::ReceivedAll;
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Change::ReceivedAll;
  return Change::Received;
}

// The tag check of a receive: one that may block (no MSG_DONTWAIT) blocks by the socket's mode.
bool CheckTagFor(SOCKET s, SocketTag tag, int flags) {
  return (flags & MSG_DONTWAIT) ? socket_notifier::CheckTag(s, tag)
                                : socket_notifier::CheckTagForBlockingCall(s, tag);
}

}  // namespace

int SocketRecvNow(SOCKET s, SocketTag tag, void* buffer, int length, int flags) {
  // Nothing is left of a connection that the peer has ended once the bytes counted at its end
  // are taken: that needs no call, as the count of the bytes waiting needs none then.
  DWORD known = 0;
  if (!(flags & MSG_PEEK) && socket_notifier::KnownBytesWaiting(s, tag, &known) && known == 0)
    return 0;
  // MSG_DONTWAIT keeps the receive from blocking whatever the socket's mode, and CheckTagFor then
  // uses the plain tag check.
  return SocketRecv(s, tag, buffer, length, flags | MSG_DONTWAIT);
}

int SocketRecv(SOCKET s, SocketTag tag, void* buffer, int length, int flags) {
  if (!CheckTagFor(s, tag, flags)) return SOCKET_ERROR;
  if (length < 0) return FailWith(WSAEINVAL);
  ssize_t n;
  while ((n = ::recv(s, buffer, static_cast<size_t>(length), flags)) < 0 && errno == EINTR) {
  }
  const int error = errno;
  // Peeked bytes stay queued, so they count as none taken.
  const int taken = n > 0 && !(flags & MSG_PEEK) ? static_cast<int>(n) : 0;
  // The registration is told before any error is returned, so a receive that found nothing still
  // updates its counts.
  socket_notifier::Note(s, tag, ReceiveChange(n, length, flags, error), taken);
  if (n < 0) return FailWithErrno(error);
  return static_cast<int>(n);
}

int SocketRecvFrom(SOCKET s, SocketTag tag, void* buffer, int length, int flags, DWORD* address,
                   WORD* port) {
  if (!CheckTagFor(s, tag, flags)) return SOCKET_ERROR;
  if (length < 0) return FailWith(WSAEINVAL);
  sockaddr_in from{};
  iovec piece{buffer, static_cast<size_t>(length)};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  ssize_t n;
  while ((n = ::recvmsg(s, &message, flags)) < 0 && errno == EINTR) {
    // recvmsg may have shortened the name length, so each retry restores it.
    message.msg_namelen = sizeof from;
  }
  const int error = errno;
  socket_notifier::Note(s, tag, (flags & MSG_OOB) ? Change::ReceivedOob : Change::Received);
  if (n < 0) return FailWithErrno(error);
  // A sender address shorter than IPv4, such as none at all, is reported as address 0 and port 0.
  if (message.msg_namelen < sizeof from) from = sockaddr_in{};
  SplitAddress(from, address, port);
  // A datagram larger than the buffer still fills the buffer and the outputs, but is reported as
  // WSAEMSGSIZE, as Winsock does.
  if (message.msg_flags & MSG_TRUNC) return FailWith(WSAEMSGSIZE);
  return static_cast<int>(n);
}

int SocketRecvFromNow(SOCKET s, SocketTag tag, void* buffer, int length, int flags,
                      DWORD* address, WORD* port) {
  return SocketRecvFrom(s, tag, buffer, length, flags | MSG_DONTWAIT, address, port);
}

int SocketShutdown(SOCKET s, SocketTag tag, int how) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  // SD_RECEIVE gives SHUT_RD, SD_SEND gives SHUT_WR, and any other value both directions.
  const int direction = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  // The receiving side is noted before shutdown is called, even if it then fails.
  if (direction != SHUT_WR) socket_notifier::Note(s, tag, Change::ReceiveShut);
  if (::shutdown(s, direction) != 0) return FailWithErrno(errno);
  return 0;
}

int SocketBytesAvailable(SOCKET s, SocketTag tag, DWORD* count) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  DWORD known = 0;
  if (socket_notifier::KnownBytesWaiting(s, tag, &known)) {
    if (count) *count = known;
    return 0;
  }
  int waiting = 0;
  if (::ioctl(s, FIONREAD, &waiting) != 0) return FailWithErrno(errno);
  if (count) *count = waiting > 0 ? static_cast<DWORD>(waiting) : 0;
  return 0;
}

BOOL SocketKnownFailed(SOCKET s, SocketTag tag) {
  return socket_notifier::KnownFailed(s, tag) ? TRUE : FALSE;
}

int SocketWaitReadable(SOCKET s, SocketTag tag, DWORD milliseconds) {
  if (s < 0) return FailWith(WSAENOTSOCK);  // poll would pass over it and just wait
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  const uint64_t deadline = MonotonicMilliseconds() + milliseconds;
  for (;;) {
    const uint64_t now = MonotonicMilliseconds();
    const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd p{s, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    // Readiness also counts an error or hang-up on the socket; POLLNVAL means the number is not an
    // open descriptor.
    if (ready > 0) return (p.revents & POLLNVAL) ? FailWith(WSAENOTSOCK) : 1;
    if (ready == 0) return 0;
    if (errno != EINTR) return FailWithErrno(errno);
  }
}

namespace {

// getsockname or getpeername, split into address and port; asked of the system once for a
// connected stream socket, whose registration keeps the answer.
int QueryAddress(SOCKET s, SocketTag tag, socket_notifier::Side side, DWORD* address,
                 WORD* port) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  // The registration's answer is used when it has one; otherwise the system is asked and the
  // answer is handed to it.
  if (socket_notifier::KnownAddress(s, tag, side, address, port)) return 0;
  sockaddr_in sin{};
  socklen_t length = sizeof sin;
  const int result = side == socket_notifier::Side::Peer
                         ? ::getpeername(s, reinterpret_cast<sockaddr*>(&sin), &length)
                         : ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &length);
  if (result != 0) return FailWithErrno(errno);
  DWORD found = 0;
  WORD foundPort = 0;
  SplitAddress(sin, &found, &foundPort);
  socket_notifier::NoteAddress(s, tag, side, found, foundPort);
  if (address) *address = found;
  if (port) *port = foundPort;
  return 0;
}

}  // namespace

int SocketGetLocalAddress(SOCKET s, SocketTag tag, DWORD* address, WORD* port) {
  return QueryAddress(s, tag, socket_notifier::Side::Local, address, port);
}

int SocketGetPeerAddress(SOCKET s, SocketTag tag, DWORD* address, WORD* port) {
  return QueryAddress(s, tag, socket_notifier::Side::Peer, address, port);
}

int SocketSetReuseAddress(SOCKET s, SocketTag tag, BOOL on) {
  return SetIntOption(s, tag, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

int SocketSetBroadcast(SOCKET s, SocketTag tag, BOOL on) {
  return SetIntOption(s, tag, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

int SocketBindToDeviceOf(SOCKET s, SocketTag tag, DWORD address) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  // The first adapter with exactly this address is used; none gives WSAEADDRNOTAVAIL.
  for (const NetworkAdapter& adapter : GetNetworkAdapters()) {
    if (adapter.Address != address) continue;
    if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, adapter.Name.c_str(),
                     static_cast<socklen_t>(adapter.Name.size())) != 0)
      return FailWithErrno(errno);
    return 0;
  }
  WSASetLastError(WSAEADDRNOTAVAIL);
  return SOCKET_ERROR;
}

int SocketSetDontLinger(SOCKET s, SocketTag tag) {
  if (!socket_notifier::CheckTag(s, tag)) return SOCKET_ERROR;
  // l_onoff 0 turns lingering off, so close returns at once.
  const linger off{0, 0};
  if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) return FailWithErrno(errno);
  return 0;
}

int SocketSetAcceptAfterFirstBytes(SOCKET s, SocketTag tag, DWORD seconds) {
  // TCP_DEFER_ACCEPT holds back a connection from accept until its first bytes arrive, waiting for
  // them at most the given seconds.
  return SetIntOption(s, tag, IPPROTO_TCP, TCP_DEFER_ACCEPT, static_cast<int>(seconds));
}

DWORD SocketParseAddress(const char* text) {
  if (text == nullptr) return kSocketNoAddress;
  const in_addr_t address = ::inet_addr(text);
  return address == INADDR_NONE ? kSocketNoAddress : ntohl(address);
}

BOOL SocketLookupAddressName(DWORD address, std::string& name) {
  BOOL inTable = FALSE;
  DWORD fromTable = 0;
  // While the test host table answers, no reverse lookup is made at all.
  if (LookUpInHostTableForTests("", &inTable, &fromTable)) return FALSE;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the lookup fail rather than return the address as numeric text.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
    return FALSE;
  name = host;
  return TRUE;
}

BOOL SocketLookupHost(const char* name, DWORD* address) {
  BOOL inTable = FALSE;
  DWORD fromTable = 0;
  // When the test table answers, its result is final: absent names fail with WSAHOST_NOT_FOUND and
  // the resolver is not asked.
  if (LookUpInHostTableForTests(name, &inTable, &fromTable)) {
    if (!inTable) {
      WSASetLastError(WSAHOST_NOT_FOUND);
      return FALSE;
    }
    if (address) *address = fromTable;
    return TRUE;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(name != nullptr ? name : "", nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    if (found) ::freeaddrinfo(found);
    // Only a temporary failure gives WSATRY_AGAIN; every other failure counts as not found.
    WSASetLastError(result == EAI_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND);
    return FALSE;
  }
  // Only the first result is used; the AF_INET hint makes it a sockaddr_in.
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (address) *address = ntohl(sin->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return TRUE;
}
