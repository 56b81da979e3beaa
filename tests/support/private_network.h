// A network namespace of the test's own with only loopback in it, for a test that starts a
// whole engine: the engine's DHCP, ZNP, DNS and redirector services and its dial-state
// broadcasts then reach nothing beyond loopback. The calling thread enters it on construction
// (threads and child processes it starts afterwards share it) and goes back to the namespace it
// left on destruction. Making it needs root; Entered() is false otherwise and WhyNot() says why.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

class CPrivateNetwork {
 public:
  CPrivateNetwork() {
    m_previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_previous < 0 || ::unshare(CLONE_NEWNET) != 0) {
      m_why = std::string("needs root to create a network namespace: ") + std::strerror(errno);
      return;
    }
    m_entered = true;
    // Loopback starts down in a new namespace.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (!up) m_why = std::string("could not bring loopback up: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  ~CPrivateNetwork() {
    if (m_entered) ::setns(m_previous, CLONE_NEWNET);
    if (m_previous >= 0) ::close(m_previous);
  }
  CPrivateNetwork(const CPrivateNetwork&) = delete;
  CPrivateNetwork& operator=(const CPrivateNetwork&) = delete;

  bool Entered() const { return m_entered && m_why.empty(); }
  const std::string& WhyNot() const { return m_why; }

 private:
  int m_previous = -1;
  bool m_entered = false;
  std::string m_why;
};
