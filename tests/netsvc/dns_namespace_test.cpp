// The DNS service end to end with dig, inside a network namespace (and a mount namespace for its
// resolver configuration) that the test creates: the engine's interface is one end of a veth
// pair inside it, the resolver's upstream a dnsmasq the test starts there on 127.0.0.2. The
// built-in service binds itself as it would on a new home (to the internal interfaces) and
// answers the engine's own name, a DHCP lease name, names through dnsmasq (an alias among
// them), NXDOMAIN, an MX query and dig's default EDNS query; once dnsmasq has stopped it still
// answers what it cached. The namespace has no route out, so nothing leaves it.
//
// The test runs itself again under unshare; without root (or without unshare, dig or dnsmasq)
// it is skipped with the reason.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "framework/interface_probe.h"
#include "framework/service_test_support.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"
#include "netsvc/dns/dns_cache.h"
#include "netsvc/dns/dns_service.h"
#include "netsvc/netsvc_classes.h"
#include "support/test_home.h"

namespace {

constexpr char kInsideVariable[] = "KORVANE_DNS_NAMESPACE";
constexpr char kEngineAddress[] = "10.53.0.1";
constexpr char kUpstreamAddress[] = "127.0.0.2";
constexpr char kPrinterLease[] = "10.53.0.50";  // the lease of computer name "PRINTER"

// The full path of a program, from PATH and the system folders; empty when there is none.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Runs a command, failing the test with its output when it does not succeed.
void MustRun(const std::vector<std::string>& argv) {
  std::string output;
  const int status = RunChild(argv, &output, 10000);
  ASSERT_EQ(status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << output;
}

// dig's view of one query.
struct DigAnswer {
  std::string status;                // NOERROR, NXDOMAIN, FORMERR, ...
  std::vector<std::string> records;  // "owner TTL IN TYPE data", whitespace squeezed
  std::string output;
};

DigAnswer Dig(const std::string& dig, const std::vector<std::string>& query) {
  std::vector<std::string> argv = {dig, std::string("@") + kEngineAddress, "+tries=1",
                                   "+timeout=3"};
  argv.insert(argv.end(), query.begin(), query.end());
  DigAnswer answer;
  RunChild(argv, &answer.output, 15000);
  std::smatch match;
  if (std::regex_search(answer.output, match, std::regex("status: ([A-Z]+)")))
    answer.status = match[1];
  const size_t section = answer.output.find(";; ANSWER SECTION:\n");
  if (section != std::string::npos) {
    size_t at = section + 19;
    for (;;) {
      const size_t end = answer.output.find('\n', at);
      if (end == std::string::npos || end == at) break;
      std::string line = std::regex_replace(answer.output.substr(at, end - at),
                                            std::regex("[ \t]+"), " ");
      answer.records.push_back(line);
      at = end + 1;
    }
  }
  return answer;
}

class DNSNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dig_ = FindProgram("dig");
    dnsmasq_ = FindProgram("dnsmasq");
    ip_ = FindProgram("ip");
    mount_ = FindProgram("mount");
  }

  // Outside the namespace: runs this test again inside new network and mount namespaces.
  void RunInside() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to create a network namespace (unshare -n); skipped";
    const std::string unshare = FindProgram("unshare");
    if (unshare.empty() || dig_.empty() || dnsmasq_.empty() || ip_.empty() || mount_.empty())
      GTEST_SKIP() << "needs unshare, ip, mount, dig (bind9-dnsutils) and dnsmasq "
                      "(dnsmasq-base); scripts/install-deps installs them; skipped";
    std::string output;
    const int status = RunChild(
        {unshare, "--net", "--mount", "--", FindProgram("env"), std::string(kInsideVariable) + "=1",
         SelfPath(), "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()
                                                          ->current_test_info()
                                                          ->test_suite_name()) +
                         "." + ::testing::UnitTest::GetInstance()->current_test_info()->name()},
        &output, 120000);
    if (output.find("unshare failed") != std::string::npos)
      GTEST_SKIP() << "no network namespace could be created here: " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }

  // Inside: the engine's veth end (the other end, without an address, stands for the LAN),
  // loopback, the resolver pointed at the upstream.
  void PrepareNamespace(const TestHome& home) {
    MustRun({ip_, "link", "set", "lo", "up"});
    MustRun({ip_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    MustRun({ip_, "addr", "add", std::string(kEngineAddress) + "/24", "dev", "lan0"});
    MustRun({ip_, "link", "set", "lan0", "up"});
    MustRun({ip_, "link", "set", "lan1", "up"});
    std::string routes;
    RunChild({ip_, "-4", "route", "show", "default"}, &routes);
    ASSERT_EQ(routes, "") << "the namespace must have no way out";
    const std::string resolvConf = home.File("resolv.conf");
    std::ofstream(resolvConf) << "nameserver " << kUpstreamAddress << "\noptions timeout:1 attempts:1\n";
    MustRun({mount_, "--bind", resolvConf, "/etc/resolv.conf"});
  }

  void StartUpstream() {
    upstream_ = StartChild({dnsmasq_, "--keep-in-foreground", "--conf-file=/dev/null",
                            "--no-resolv", "--no-hosts", "--bind-interfaces",
                            std::string("--listen-address=") + kUpstreamAddress, "--port=53",
                            "--user=root", "--pid-file=", "--local=/office.lan/",
                            "--host-record=www.office.lan,10.1.2.3",
                            "--cname=alias.office.lan,www.office.lan"});
    ASSERT_GT(upstream_.pid, 0);
    const bool ready = WaitUntil(
        [&] {
          std::string output;
          RunChild({dig_, std::string("@") + kUpstreamAddress, "+tries=1", "+timeout=1",
                    "www.office.lan"},
                   &output, 5000);
          return output.find("status: NOERROR") != std::string::npos;
        },
        10000);
    ASSERT_TRUE(ready) << "dnsmasq did not answer";
  }

  void StopUpstream() {
    if (upstream_.pid <= 0) return;
    ::kill(upstream_.pid, SIGTERM);
    std::string output;
    FinishChild(&upstream_, &output, 5000);
  }

  void TearDown() override {
    if (service_ != nullptr) service_->Destroy();
    FakeEngine().Leases().DeleteLease(kPrinterLease);
    StopUpstream();
  }

  std::string dig_, dnsmasq_, ip_, mount_;
  ChildProcess upstream_;
  CDNSService* service_ = nullptr;
};

TEST_F(DNSNamespaceTest, DigThroughTheServiceWithDnsmasqUpstream) {
  if (std::getenv(kInsideVariable) == nullptr) {
    RunInside();
    return;
  }
  TestHome home;
  PrepareNamespace(home);
  if (HasFatalFailure()) return;
  StartUpstream();
  if (HasFatalFailure()) return;

  PrepareServiceTest();
  RegisterNetsvcClasses();
  Engine().Accounts().DeleteAll();
  Engine().Accounts().CreateBuiltIns();
  CSystemInterfaceProbe probe;
  FakeEngine().m_SysInfo.BuildInterfaceList(ReadMachineNetwork(), probe);
  FakeEngine().Leases().AddLease(
      new CDHCPLease(kPrinterLease, 1, "PRINTER", "", 3600, LEASESTATUS_BOUND));
  // The built-in service as a new home gets it: no specific address, so it binds to the
  // internal interfaces; here that is the veth end alone (never loopback).
  service_ = new CDNSService;
  CDNSService* service = service_;
  service->AccessRight.AddRecipient(new CRecipient());
  service->OpenLogFile();
  service->ValidateBindings();
  ASSERT_EQ(service->BindingOption, static_cast<DWORD>(kBindPerInterface));
  {
    CLockGuard<CLockableMap> guard(service->Bindings);
    ASSERT_EQ(service->Bindings.GetCount(), 1) << "bound to the internal interface only";
    CObject* pBinding = nullptr;
    EXPECT_TRUE(service->Bindings.Lookup(kEngineAddress, pBinding));
  }
  service->Launch();
  ASSERT_EQ(service->RunState, static_cast<DWORD>(kServiceStarted));

  struct Case {
    std::vector<std::string> query;
    std::string status;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {{"KORVANE"}, "NOERROR", {"KORVANE. 0 IN A 10.53.0.1"}},
      {{"korVane", "+noedns"}, "NOERROR", {"korVane. 0 IN A 10.53.0.1"}},
      {{"Printer"}, "NOERROR", {"Printer. 0 IN A 10.53.0.50"}},
      {{"www.office.lan"}, "NOERROR", {"www.office.lan. 0 IN A 10.1.2.3"}},
      {{"alias.office.lan"},
       "NOERROR",
       {"alias.office.lan. 0 IN CNAME www.office.lan.", "www.office.lan. 0 IN A 10.1.2.3"}},
      {{"nowhere.office.lan"}, "NXDOMAIN", {}},
      {{"mail.office.lan", "MX"}, "FORMERR", {}},
  };
  for (const Case& c : cases) {
    const DigAnswer answer = Dig(dig_, c.query);
    EXPECT_EQ(answer.status, c.status) << c.query[0] << "\n" << answer.output;
    EXPECT_EQ(answer.records, c.records) << c.query[0] << "\n" << answer.output;
    EXPECT_EQ(answer.output.find("malformed"), std::string::npos) << answer.output;
  }

  // The upstream goes: what was looked up through it is answered from the cache. (The alias
  // shares its address with www.office.lan, whose entry it only renewed: the cache keeps one
  // name per address.)
  StopUpstream();
  const DigAnswer cached = Dig(dig_, {"www.office.lan"});
  EXPECT_EQ(cached.status, "NOERROR") << cached.output;
  EXPECT_EQ(cached.records, std::vector<std::string>{"www.office.lan. 0 IN A 10.1.2.3"})
      << cached.output;
  const DigAnswer gone = Dig(dig_, {"new.office.lan"});
  EXPECT_EQ(gone.status, "SERVFAIL") << gone.output;
}

}  // namespace
