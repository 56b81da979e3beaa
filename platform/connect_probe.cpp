#include "platform/connect_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace {

sockaddr_in MakeAddress(DWORD address, WORD port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(port);
  return result;
}

ConnectProbeResult FromError(int error) {
  switch (error) {
    case 0:
      return ConnectProbeResult::Connected;
    case ECONNREFUSED:
      return ConnectProbeResult::Refused;
    case ETIMEDOUT:
      return ConnectProbeResult::TimedOut;
    case ENETUNREACH:
      return ConnectProbeResult::Unreachable;
    default:
      return ConnectProbeResult::Failed;
  }
}

// Waits until the socket is writable or the time is up; an interrupted wait goes on with the
// time that is left. False when the time ran out.
bool WaitWritable(int fd, DWORD seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The socket's pending error after its connect completed.
int PendingError(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

ConnectProbeResult Probe(int fd, DWORD localAddress, DWORD hostAddress, WORD port,
                         DWORD seconds) {
  const sockaddr_in local = MakeAddress(localAddress, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return ConnectProbeResult::Failed;
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ConnectProbeResult::Failed;

  const sockaddr_in host = MakeAddress(hostAddress, port);
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return ConnectProbeResult::Connected;
  if (errno != EINPROGRESS) return FromError(errno);
  // Still under way: no answer within the time counts as a time-out.
  if (!WaitWritable(fd, seconds)) return ConnectProbeResult::TimedOut;
  return FromError(PendingError(fd));
}

}  // namespace

ConnectProbeResult ProbeConnectFrom(DWORD localAddress, DWORD hostAddress, WORD port,
                                    DWORD seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ConnectProbeResult::Failed;
  const ConnectProbeResult result = Probe(fd, localAddress, hostAddress, port, seconds);
  // A zero linger resets the connection at once instead of leaving it in TIME_WAIT.
  linger noLinger{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
  close(fd);
  return result;
}
