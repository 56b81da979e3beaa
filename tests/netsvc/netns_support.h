// Two network namespaces that a test makes and removes: a server side and a client side joined
// by a veth pair (10.77.0.1/24 on the server end), a second veth pair inside the server side
// (10.78.0.1/24) so that the server has three interfaces and routes, and two macvlan devices on
// the client end for more client MAC addresses; on request a third namespace for a relay agent
// between them. Nothing is connected to a real network, so broadcasts stay in the namespaces.
// Making them needs root; Available() says why not.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"

class CTestNamespaces {
 public:
  CTestNamespaces() {
    const std::string id = std::to_string(::getpid());
    Server = "kvsrv" + id;
    Client = "kvcli" + id;
    if (::geteuid() != 0) {
      m_why = "needs root to create network namespaces";
      return;
    }
    const std::string s = Server, c = Client;
    const std::vector<std::string> steps = {
        "ip netns add " + s,
        "ip netns add " + c,
        "ip link add kvs0 netns " + s + " type veth peer name kvc0 netns " + c,
        "ip -n " + s + " addr add 10.77.0.1/24 dev kvs0",
        "ip -n " + s + " link set kvs0 up",
        "ip -n " + s + " link set lo up",
        "ip -n " + s + " link add kvs1 type veth peer name kvs2",
        "ip -n " + s + " addr add 10.78.0.1/24 dev kvs1",
        "ip -n " + s + " link set kvs1 up",
        "ip -n " + s + " link set kvs2 up",
        "ip -n " + c + " link set kvc0 address 52:54:00:77:00:01",
        "ip -n " + c + " link set kvc0 up",
        "ip -n " + c + " link set lo up",
        "ip -n " + c + " link add link kvc0 name kvm1 address 52:54:00:77:00:02 type macvlan mode bridge",
        "ip -n " + c + " link add link kvc0 name kvm2 address 52:54:00:77:00:03 type macvlan mode bridge",
        "ip -n " + c + " link set kvm1 up",
        "ip -n " + c + " link set kvm2 up",
    };
    Run(steps);
  }
  ~CTestNamespaces() {
    for (const std::string& name : {Server, Client, Relay}) {
      if (!name.empty())
        RunChild({"/bin/sh", "-c", "ip netns del " + name + " 2>/dev/null"}, nullptr, 10000);
    }
  }
  // A third namespace between the two, for a relay agent: its server-facing end 192.168.77.2/24
  // on a veth pair with the server side (192.168.77.1/24 there, with a route to 10.88.0.0/24
  // through it), its client-facing end 10.88.0.1/24 on a veth pair with the client side
  // (kvc1 there, without an address). False, with WhyNot said, when it cannot be made.
  bool AddRelay() {
    Relay = "kvrly" + std::to_string(::getpid());
    const std::string s = Server, c = Client, r = Relay;
    return Run({
        "ip netns add " + r,
        "ip link add kvs3 netns " + s + " type veth peer name kvr0 netns " + r,
        "ip link add kvr1 netns " + r + " type veth peer name kvc1 netns " + c,
        "ip -n " + s + " addr add 192.168.77.1/24 dev kvs3",
        "ip -n " + s + " link set kvs3 up",
        "ip -n " + s + " route add 10.88.0.0/24 via 192.168.77.2",
        "ip -n " + r + " addr add 192.168.77.2/24 dev kvr0",
        "ip -n " + r + " addr add 10.88.0.1/24 dev kvr1",
        "ip -n " + r + " link set kvr0 up",
        "ip -n " + r + " link set kvr1 up",
        "ip -n " + r + " link set lo up",
        "ip -n " + c + " link set kvc1 address 52:54:00:88:00:01",
        "ip -n " + c + " link set kvc1 up",
    });
  }
  CTestNamespaces(const CTestNamespaces&) = delete;
  CTestNamespaces& operator=(const CTestNamespaces&) = delete;

  bool Available() const { return m_why.empty(); }
  const std::string& WhyNot() const { return m_why; }
  // Runs a shell command inside the client side; its exit status.
  int InClient(const std::string& command, std::string* output, int timeoutMs = 20000) const {
    return RunChild({"/usr/sbin/ip", "netns", "exec", Client, "/bin/sh", "-c", command + " 2>&1"},
                    output, timeoutMs);
  }

  // The same inside the relay side.
  int InRelay(const std::string& command, std::string* output, int timeoutMs = 20000) const {
    return RunChild({"/usr/sbin/ip", "netns", "exec", Relay, "/bin/sh", "-c", command + " 2>&1"},
                    output, timeoutMs);
  }

  std::string Server;
  std::string Client;
  std::string Relay;  // empty until AddRelay

 private:
  // Runs the set-up steps in order; the first failure is kept as the reason.
  bool Run(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      std::string output;
      if (RunChild({"/bin/sh", "-c", step + " 2>&1"}, &output, 10000) != 0) {
        m_why = "could not set up the network namespaces (" + step + "): " + output;
        return false;
      }
    }
    return true;
  }

  std::string m_why;
};
