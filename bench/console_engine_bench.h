// What the benchmarks of the consoles share: a fresh home's settings for the real engine (the
// console service on a port of the bench's choice, the WWW proxy installed on another), free
// loopback ports, and idle WWW clients that hold a session each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/secure_peer.h"
#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/loopback.h"
#include "support/private_network.h"
#include "support/registry_values.h"
#include "support/test_home.h"

inline uint16_t FreeBenchPort() {
  secure_peer::Listener listener;
  return listener.port();
}

// The console service on consolePort and the WWW proxy on wwwPort, as a new home's set-up.
inline void WriteConsoleBenchSettings(uint16_t consolePort, uint16_t wwwPort) {
  const std::string product = "SOFTWARE\\Pelmor Software\\Korvane";
  const std::string service = product + "\\Services\\Remote Control Service";
  RegSetTextValue(service, "ServiceType", "CRemoteControlService");
  RegSetTextValue(service, "Name", "Remote Control Service");
  RegSetDwordValue(service, "PortNumber", consolePort);
  RegSetDwordValue(product + "\\Setup", "InstallProxies", 1);
  RegSetDwordValue(product + "\\Setup", "InstallWWW", 1);
  RegSetDwordValue(product + "\\Setup", "WWWProxyPort", wwwPort);
}

// An idle client connection from 127.0.1.<host> that has sent the start of a request.
inline int OpenIdleClient(unsigned host, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | host);
  sockaddr_in to = LoopbackAddress(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const std::string start = "GET http://127.0.0.1/ HTTP/1.0\r\n";
  SendAll(fd, start.data(), start.size());
  return fd;
}

// The benches' "--sessions N --rounds R".
inline void ReadBenchCounts(int argc, char** argv, int& sessions, int& rounds) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (name == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
}

// The real engine in a network namespace of its own and a fresh home set up as above.
struct ConsoleBenchEngine {
  // False (said on the standard error) when it does not start.
  bool Start() {
    if (!network.Entered()) {
      std::fprintf(stderr, "%s\n", network.WhyNot().c_str());
      return false;
    }
    WriteConsoleBenchSettings(consolePort, wwwPort);
    bool ready = false;
    engine = StartEngineProcess(&ready);
    if (!ready) std::fprintf(stderr, "the engine did not start\n");
    return ready;
  }

  CPrivateNetwork network;
  TestHome home;
  uint16_t consolePort = FreeBenchPort();
  uint16_t wwwPort = FreeBenchPort();
  ChildProcess engine;
};
