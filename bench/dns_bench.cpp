// The DNS service for bench/run-dns, on the tests' small engine, and the slow upstream that the
// benchmark's resolver forwards some names to.
//
//   dns-bench serve ADDRESS            the DNS service on ADDRESS:53 (logging as a new service
//                                      does), until SIGINT or SIGTERM; prints "ready"
//   dns-bench slow-upstream ADDRESS MS answers every question on ADDRESS:53 with an A record
//                                      MS milliseconds after it came, until a signal
//   dns-bench ask ADDRESS NAMES S      asks ADDRESS:53 for the A record of each name of the file
//                                      NAMES in turn (its first word a line), one question
//                                      outstanding, for S seconds; prints queries/s, the median
//                                      and 99th percentile answer times and the unanswered
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/recipient.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "netsvc/dns/dns_message.h"
#include "netsvc/dns/dns_service.h"
#include "netsvc/netsvc_classes.h"
#include "platform/registry.h"
#include "platform/socket_startup.h"
#include "support/fake_engine.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

int Serve(const std::string& address) {
  WSAStartupPlatform();
  std::string home = std::filesystem::temp_directory_path().string() + "/korvane-dns-bench-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr || ::chdir(home.c_str()) != 0) return 1;
  setenv("KORVANE_HOME", home.c_str(), 1);
  RegistryOpenStore(home + "/registry.db");
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegisterFrameworkClasses();
  RegisterAccessClasses();
  RegisterNetsvcClasses();
  InstallFakeEngineUnlessEngine();
  Engine().Accounts().CreateBuiltIns();
  FakeEngine().m_LogManager.Start();

  auto* service = new CDNSService;
  service->SpecificBinding = address;
  service->AllowAutodial = FALSE;
  service->AccessRight.AddRecipient(new CRecipient());
  service->OpenLogFile();
  service->Launch();
  if (service->RunState != kServiceStarted) {
    std::fprintf(stderr, "the DNS service did not start on %s:53\n", address.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // The small engine keeps a note of every ended session for the tests; the engine keeps none,
  // and a list of millions, copied as it grows, is no part of what is measured.
  while (!g_stop) {
    ::usleep(100000);
    FakeEngine().ForgetEndedSessions();
  }
  service->Destroy();
  ::usleep(500000);
  std::filesystem::remove_all(home);
  return 0;
}

int SlowUpstream(const std::string& address, int delayMs) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  struct Pending {
    long long due;
    sockaddr_in from;
    CDNSMessage reply;
  };
  std::deque<Pending> pending;
  DWORD next = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long nowMs = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    while (!pending.empty() && pending.front().due <= nowMs) {
      Pending& first = pending.front();
      ::sendto(fd, first.reply.Data(), static_cast<size_t>(first.reply.Length()), 0,
               reinterpret_cast<sockaddr*>(&first.from), sizeof first.from);
      pending.pop_front();
    }
    const int wait = pending.empty() ? 100 : static_cast<int>(pending.front().due - nowMs);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait < 0 ? 0 : wait) != 1) continue;
    BYTE buffer[CDNSMessage::kMaxSize];
    Pending item{};
    socklen_t size = sizeof item.from;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&item.from), &size);
    if (got <= 0) continue;
    item.reply.Assign(buffer, static_cast<int>(got));
    CDNSQuestion question;
    if (!item.reply.ParseQuestion(question)) continue;
    if (question.Type == CDNSMessage::kTypeA) {
      item.reply.MakeAnswer(question, {{question.Name, 0x0A630000 | (++next & 0xFFFF), ""}});
    } else {
      item.reply.MakeError(CDNSMessage::kNameError, question.End);  // no AAAA and the like
    }
    item.due = nowMs + delayMs;
    pending.push_back(item);
  }
  return 0;
}

// One question for `name`'s A record, with the id `id`, in wire form.
std::string Question(const std::string& name, WORD id) {
  std::string wire;
  if (!CDNSMessage::EncodeName(name, wire)) return "";
  const char header[] = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0x01, 0x00,
                         0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return std::string(header, sizeof header) + wire + std::string("\x00\x01\x00\x01", 4);
}

// dnsperf's one outstanding query waits on its own timers between queries on this machine (tens
// of queries/s whatever the server), so the one-outstanding figure is measured here: a question,
// its answer, the next question.
int Ask(const std::string& address, const std::string& namesFile, double seconds) {
  std::vector<std::string> questions;
  std::ifstream names(namesFile);
  for (std::string line; std::getline(names, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.empty()) questions.push_back(Question(name, static_cast<WORD>(questions.size())));
  }
  if (questions.empty()) return 1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &server.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return 1;
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  size_t unanswered = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (size_t i = 0; Clock::now() < end; ++i) {
    const std::string& question = questions[i % questions.size()];
    const auto sent = Clock::now();
    if (::send(fd, question.data(), question.size(), 0) < 0) return 1;
    BYTE answer[CDNSMessage::kMaxSize];
    pollfd p{fd, POLLIN, 0};
    bool answered = false;
    while (!answered && ::poll(&p, 1, 1000) == 1) {
      const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
      answered = got >= 2 && std::memcmp(answer, question.data(), 2) == 0;
    }
    if (!answered) {
      ++unanswered;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double share) {
    return micros.empty() ? 0.0 : micros[static_cast<size_t>(share * (micros.size() - 1))] / 1000;
  };
  std::printf("%.0f queries/s, p50 %.3f ms p99 %.3f ms, unanswered %zu\n",
              static_cast<double>(micros.size()) / elapsed, at(0.5), at(0.99), unanswered);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "slow-upstream" && argc == 4) return SlowUpstream(argv[2], std::atoi(argv[3]));
  if (mode == "ask" && argc == 5) return Ask(argv[2], argv[3], std::atof(argv[4]));
  std::fprintf(stderr,
               "usage: dns-bench serve ADDRESS | slow-upstream ADDRESS MS | ask ADDRESS NAMES S\n");
  return 2;
}
