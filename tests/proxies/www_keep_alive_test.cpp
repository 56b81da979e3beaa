// The WWW proxy keeping a client's connection for its next request, over loopback with a raw
// client that reads each answer by its length: each request on the connection is a session of
// its own (its right checked, its history record), a request pipelined behind another is never
// forwarded with it, a kept connection idle past its time-out or shed for new clients is
// closed, and a client that does not ask to keep its connection, a service that does not keep
// them, or a request whose framing is broken closes as before.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxies/www_test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/request_variable.h"
#include "framework/kept_connections.h"
#include "framework/service_test_support.h"
#include "platform/host_table_for_tests.h"
#include "proxies/cache/www_cache.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/www_service.h"
#include "proxies/www/www_session.h"
#include "support/fake_engine.h"
#include "support/private_network.h"
#include "support/test_history.h"
#include "support/test_home.h"

namespace {

using namespace www_test;

std::atomic<int> g_keptSessionsAlive{0};
std::atomic<int> g_keptSessionsMade{0};
// The client ports of the connections the engine took, and of those that carried a request.
std::mutex g_portsLock;
std::set<DWORD> g_clientPorts;
std::map<DWORD, int> g_requestPorts;

// A WWW session that counts itself (one per request, whatever connection carried it) and the
// connection it runs on.
class CCountedSession : public CWWWSession {
 public:
  explicit CCountedSession(SOCKET accepted) : CWWWSession(accepted) {
    ++g_keptSessionsAlive;
    ++g_keptSessionsMade;
  }
  ~CCountedSession() override { --g_keptSessionsAlive; }
  void Initialize() override {
    {
      std::lock_guard<std::mutex> hold(g_portsLock);
      g_clientPorts.insert(m_ClientPort);
    }
    CWWWSession::Initialize();
  }
  void Cleanup() override {
    // A session's description is the request's once it has one: the origin's are counted.
    if (GetDescription().find("http://127.0.0.1:") == 0) {
      std::lock_guard<std::mutex> hold(g_portsLock);
      ++g_requestPorts[m_ClientPort];
    }
    CWWWSession::Cleanup();
  }
};

class CCountingService : public CWWWService {
 public:
  CSession* CreateSession(SOCKET handle) override { return new CCountedSession(handle); }
};

constexpr char kOriginResponse[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
    "Content-Length: 11\r\n\r\nhello world";
const char kAccessDeniedText[] = "You do not have sufficient rights for access to this resource";

std::string HostPort(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

std::string Get(unsigned originPort, const std::string& path, const char* version = "HTTP/1.1",
                const std::string& extra = "") {
  return "GET http://" + HostPort(originPort) + path + " " + version + "\r\nHost: " +
         HostPort(originPort) + "\r\n" + extra + "\r\n";
}

// One answer read off the connection: its head, and its body by its Content-Length.
struct Answer {
  std::string head;
  std::string body;
  bool whole = false;
};

Answer ReadAnswer(int fd) {
  Answer answer;
  std::string data;
  char c;
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) {
      answer.head = data;
      return answer;
    }
    data += c;
  }
  answer.head = data;
  const std::vector<std::string> lengths = HeaderValues(answer.head, "Content-Length");
  if (lengths.empty()) return answer;
  const size_t wanted = std::stoul(lengths.front());
  char buffer[4096];
  while (answer.body.size() < wanted) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, wanted - answer.body.size()), 0);
    if (got <= 0) return answer;
    answer.body.append(buffer, static_cast<size_t>(got));
  }
  answer.whole = true;
  return answer;
}

bool SaysKeepAlive(const Answer& answer) {
  const std::vector<std::string> values = HeaderValues(answer.head, "Connection");
  return values.size() == 1 && Lower(values[0]) == "keep-alive";
}

// Whether the connection ends (the engine closed it) within the time, nothing more coming.
bool EndsWithin(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, milliseconds) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

class WWWKeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    service_.SetName("WWW Proxy server");
    service_.BindingOption = kBindSpecific;
    service_.SpecificBinding = "127.0.0.1";
    service_.PortNumber = 0;
    service_.ConnectMethod = kConnectDirect;
    service_.KeepClientConnections = TRUE;
    service_.OpenLogFile();
  }
  void Launch(CRecipient* pRecipient = new CRecipient()) {
    service_.AccessRight.AddRecipient(pRecipient);
    service_.Launch();
    ASSERT_EQ(kServiceStarted, service_.RunState);
    port_ = service_.PortNumber;
  }
  // Launches with the service's own recipient alone, which bans the requests whose URL holds the
  // text (inverted: those whose URL does not).
  void LaunchBanning(const std::string& text, BOOL inverted) {
    service_.AccessRight.IncludeDefaultRights = 0;
    auto* pRecipient = new CRecipient();
    pRecipient->SpecifyBan = TRUE;
    auto* pCriterion = new CRequestCriterion;
    pCriterion->DataIndex = VarHTTPURL;
    pCriterion->Comparison = CompareContains;
    pCriterion->Not = inverted;
    pCriterion->Value.SetString(text);
    pRecipient->BanFilter.AddCriterion(pCriterion);
    Launch(pRecipient);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : LogBodies(service_)) ADD_FAILURE() << "log: " << Visible(line);
    service_.Stop();
    EXPECT_TRUE(WaitUntil([] { return g_keptSessionsAlive == 0; }, kWaitMs))
        << g_keptSessionsAlive << " WWW sessions still running";
    EXPECT_EQ(0u, CKeptConnections::Instance().IdleCount());
    Engine().Accounts().DeleteAll();
  }
  // A connection to the proxy that the test closes.
  struct Connection {
    explicit Connection(unsigned port) : fd(ConnectToLoopback(port, 5)) {}
    ~Connection() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };

  TestHome home_;
  CCountingService service_;
  unsigned port_ = 0;
};

// ---------------------------------------------------------------------------------------------

// One connection carries a request to a server the right allows, one to a server it refuses,
// and one more to the first: each is decided on its own and leaves its own history record.
TEST_F(WWWKeepAliveTest, EachRequestOnAKeptConnectionIsCheckedAndRecordedOnItsOwn) {
  CTestHistory history(home_.File("history"));
  ASSERT_TRUE(history.opened()) << history.why();
  LoopbackOrigin allowed(kOriginResponse);
  LoopbackOrigin refused(kOriginResponse);
  ASSERT_TRUE(allowed.ok() && refused.ok());
  ASSERT_NO_FATAL_FAILURE(LaunchBanning(HostPort(refused.port()), FALSE));

  Connection client(port_);
  ASSERT_GE(client.fd, 0);
  const struct {
    unsigned origin;
    const char* path;
    bool served;
  } steps[] = {{allowed.port(), "/one", true},
               {refused.port(), "/two", false},
               {allowed.port(), "/three", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path);
    ASSERT_TRUE(SendText(client.fd, Get(step.origin, step.path)));
    const Answer answer = ReadAnswer(client.fd);
    ASSERT_TRUE(answer.whole) << Visible(answer.head);
    EXPECT_TRUE(SaysKeepAlive(answer)) << Visible(answer.head);
    if (step.served) {
      EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(answer.head));
      EXPECT_EQ("hello world", answer.body);
    } else {
      EXPECT_NE(std::string::npos, answer.body.find(kAccessDeniedText)) << Visible(answer.body);
    }
  }
  EXPECT_EQ(0, refused.connections());
  ASSERT_TRUE(WaitUntil([&] { return allowed.Requests().size() == 2; }, kWaitMs));
  EXPECT_EQ("GET /one HTTP/1.0", FirstLine(allowed.Requests()[0].head));
  EXPECT_EQ("GET /three HTTP/1.0", FirstLine(allowed.Requests()[1].head));

  ASSERT_TRUE(WaitUntil([&] { return history.Records().size() == 3; }, kWaitMs))
      << history.Records().size() << " history records";
  const std::vector<DBaseValues> records = history.Records();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(steps[i].path);
    EXPECT_EQ("5", records[i][kHistType]);
    EXPECT_NE(std::string::npos, records[i][kHistDesc].find(steps[i].path)) << records[i][kHistDesc];
  }
  EXPECT_EQ(3, g_keptSessionsMade.exchange(0));
}

// Bytes behind a request (a second request sent before the first was answered) never reach
// the server with it: the first is answered, then the connection ends.
TEST_F(WWWKeepAliveTest, APipelinedRequestIsNeverForwardedAndTheConnectionEndsAfterTheFirst) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const std::string second = Get(origin.port(), "/second");
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"behind a request without a body", Get(origin.port(), "/first") + second},
      {"behind a body", "POST http://" + HostPort(origin.port()) +
                            "/first HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + second},
      {"behind a chunked body", "POST http://" + HostPort(origin.port()) +
                                    "/first HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "3\r\nabc\r\n0\r\n\r\n" + second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = origin.Requests().size();
    Connection client(port_);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendText(client.fd, c.request));
    const Answer answer = ReadAnswer(client.fd);
    EXPECT_EQ("hello world", answer.body) << Visible(answer.head);
    EXPECT_FALSE(SaysKeepAlive(answer)) << Visible(answer.head);
    EXPECT_TRUE(EndsWithin(client.fd, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return origin.Requests().size() == before + 1 &&
                                       origin.Requests().back().ended; }, kWaitMs));
    const RecordedRequest request = origin.Requests().back();
    EXPECT_NE(std::string::npos, FirstLine(request.head).find("/first")) << Visible(request.head);
    EXPECT_EQ(std::string::npos, (request.body + request.trailing).find("second"))
        << Visible(request.body + request.trailing);
  }
  EXPECT_EQ(3u, origin.Requests().size());
}

// A kept connection on which no request comes within the time-out is closed by the engine;
// before that it is still there for the next request.
TEST_F(WWWKeepAliveTest, AKeptConnectionIdlePastItsTimeOutIsClosed) {
  service_.KeepAliveTimeout = 1;
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  Connection client(port_);
  ASSERT_GE(client.fd, 0);
  ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/a")));
  const Answer answer = ReadAnswer(client.fd);
  ASSERT_TRUE(answer.whole) << Visible(answer.head);
  EXPECT_TRUE(SaysKeepAlive(answer));
  EXPECT_FALSE(EndsWithin(client.fd, 300)) << "closed before its time-out";
  EXPECT_EQ(1u, CKeptConnections::Instance().IdleCount());
  EXPECT_TRUE(EndsWithin(client.fd, 3000)) << "still open past its time-out";
  EXPECT_TRUE(WaitUntil([] { return CKeptConnections::Instance().IdleCount() == 0; }, kWaitMs));
}

// The engine sheds idle kept connections when it needs their descriptors for new clients, and
// a stopping service sheds its own: each closes at once.
TEST_F(WWWKeepAliveTest, IdleKeptConnectionsAreShedAtOnce) {
  service_.KeepAliveTimeout = 600;
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  for (const char* how : {"shed for new clients", "the service stops"}) {
    SCOPED_TRACE(how);
    Connection client(port_);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/a")));
    ASSERT_TRUE(ReadAnswer(client.fd).whole);
    ASSERT_TRUE(WaitUntil([] { return CKeptConnections::Instance().IdleCount() == 1; }, kWaitMs));
    if (std::string(how) == "the service stops")
      service_.Stop();
    else
      EXPECT_EQ(1u, CKeptConnections::Instance().Shed());
    EXPECT_TRUE(EndsWithin(client.fd, 2000));
  }
}

// Only a client that asks keeps its connection, and only from a service that keeps them; every
// other closes after its answer, which then says nothing of keeping.
TEST_F(WWWKeepAliveTest, AConnectionIsKeptOnlyWhenTheClientAsksAndTheServiceKeepsThem) {
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const struct {
    const char* name;
    const char* version;
    const char* extra;
    BOOL serviceKeeps;
    bool kept;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "", TRUE, true},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", TRUE, true},
      {"HTTP/1.0 with Proxy-Connection keep-alive", "HTTP/1.0", "Proxy-Connection: Keep-Alive\r\n",
       TRUE, true},
      {"HTTP/1.0", "HTTP/1.0", "", TRUE, false},
      {"HTTP/1.1 with close", "HTTP/1.1", "Connection: keep-alive, close\r\n", TRUE, false},
      {"HTTP/1.1 from a service that keeps none", "HTTP/1.1", "", FALSE, false},
  };
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions take the setting as they are made.
    service_.KeepClientConnections = c.serviceKeeps;
    Connection client(port_);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/a", c.version, c.extra)));
    const Answer answer = ReadAnswer(client.fd);
    EXPECT_EQ("hello world", answer.body) << Visible(answer.head);
    EXPECT_EQ(c.kept, SaysKeepAlive(answer)) << Visible(answer.head);
    if (c.kept) {
      // The same connection takes the next request.
      ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/b", c.version, c.extra)));
      EXPECT_EQ("hello world", ReadAnswer(client.fd).body);
    } else {
      EXPECT_EQ(std::string::npos, Lower(answer.head).find("connection:")) << Visible(answer.head);
      EXPECT_TRUE(EndsWithin(client.fd, kWaitMs));
    }
  }
}

// A second request whose framing is broken gets the malformed-request page and the end of the
// connection; nothing of it reaches a server.
TEST_F(WWWKeepAliveTest, ABrokenFramingOnTheSecondRequestEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const std::string target = "http://" + HostPort(origin.port());
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"two lengths", "POST " + target + "/b HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4"
                      "\r\n\r\nabcd"},
      {"length and chunks", "POST " + target + "/b HTTP/1.1\r\nContent-Length: 3\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a bad chunk", "POST " + target + "/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "zz\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = origin.Requests().size();
    Connection client(port_);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/a")));
    const Answer first = ReadAnswer(client.fd);
    ASSERT_TRUE(first.whole && SaysKeepAlive(first)) << Visible(first.head);
    ASSERT_TRUE(SendText(client.fd, c.request));
    std::string rest;
    EXPECT_EQ(End::Orderly, ReceiveToEnd(client.fd, rest));
    EXPECT_EQ("HTTP/1.0 400 Malformed Request", FirstLine(rest)) << Visible(rest);
    ASSERT_TRUE(WaitUntil([&] { return origin.Requests().size() == before + 1; }, kWaitMs));
    EXPECT_EQ(std::string::npos, origin.Requests().back().head.find("/b"));
  }
  EXPECT_EQ(3u, origin.Requests().size());
}

// A server that sends more than its Content-Length: bytes that came with the head leave the
// answer as it came and end the connection; bytes that come later (with the body's last ones)
// never reach the client, whose
// next request on the kept connection gets its own answer.
TEST_F(WWWKeepAliveTest, BytesBeyondAServersLengthNeverReachAKeptConnection) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
  LoopbackOrigin together(head + "hello EXTRA");
  LoopbackOrigin later([&](int fd, const RecordedRequest&) {
    SendText(fd, head + "hel");
    ::usleep(200 * 1000);
    SendText(fd, "lo" "HTTP/1.0 200 EXTRA\r\n\r\n");
  });
  ASSERT_TRUE(together.ok() && later.ok());
  ASSERT_NO_FATAL_FAILURE(Launch());

  Connection first(port_);
  ASSERT_GE(first.fd, 0);
  ASSERT_TRUE(SendText(first.fd, Get(together.port(), "/a")));
  std::string whole;
  EXPECT_EQ(End::Orderly, ReceiveToEnd(first.fd, whole));
  EXPECT_EQ(std::string::npos, Lower(whole).find("keep-alive")) << Visible(whole);

  Connection second(port_);
  ASSERT_GE(second.fd, 0);
  ASSERT_TRUE(SendText(second.fd, Get(later.port(), "/a")));
  const Answer answer = ReadAnswer(second.fd);
  EXPECT_TRUE(SaysKeepAlive(answer)) << Visible(answer.head);
  EXPECT_EQ("hello", answer.body);
  ::usleep(400 * 1000);
  ASSERT_TRUE(SendText(second.fd, Get(together.port(), "/b", "HTTP/1.1", "Connection: close\r\n")));
  std::string next;
  EXPECT_EQ(End::Orderly, ReceiveToEnd(second.fd, next));
  // The first origin's late bytes ("HTTP/1.0 200 EXTRA") would stand first here.
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(next)) << Visible(next);
}

// A cached copy answers on a kept connection as the server's answer did: with its length and the
// keep-alive, and the connection goes on to the next request.
TEST_F(WWWKeepAliveTest, ACachedCopyAnswersOnAKeptConnection) {
  CWWWCache& cache = Engine().Cache();
  cache.CloseIndex();
  cache.CacheDirectory = home_.File("cache");
  cache.CacheOptions = CACHEOPT_STORE | CACHEOPT_SERVE;
  cache.SpecifyWhatToCache = 0;
  cache.LimitCacheSize = 0;
  cache.DaysBeforeCheckVolatile = 2;
  cache.DaysBeforeCheckNonVolatile = 60;
  cache.LoadIndex();
  struct CacheOff {
    ~CacheOff() {
      Engine().Cache().CloseIndex();
      Engine().Cache().CacheOptions = 0;  // the other tests of the binary run without a cache
    }
  } cacheOff;
  LoopbackOrigin origin(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 "
      "GMT\r\nContent-Length: 14\r\n\r\ncached, whole.");
  ASSERT_TRUE(origin.ok());
  ASSERT_NO_FATAL_FAILURE(Launch());
  Connection client(port_);
  ASSERT_GE(client.fd, 0);
  const char* firstLines[] = {"HTTP/1.0 200 OK", "HTTP/1.0 200 Document Follows",
                              "HTTP/1.0 200 Document Follows"};
  for (const char* firstLine : firstLines) {
    SCOPED_TRACE(firstLine);
    ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/file.txt")));
    const Answer answer = ReadAnswer(client.fd);
    ASSERT_TRUE(answer.whole) << Visible(answer.head);
    EXPECT_EQ(firstLine, FirstLine(answer.head));
    EXPECT_TRUE(SaysKeepAlive(answer)) << Visible(answer.head);
    EXPECT_EQ("cached, whole.", answer.body);
    // The entry is committed once its session has ended.
    WaitUntil([&] { return g_keptSessionsAlive <= 1; }, kWaitMs);
  }
  EXPECT_EQ(1u, origin.Requests().size());
}

// ---------------------------------------------------------------------------------------------
// The connection to the server kept with the client's.

// An origin on loopback that answers request after request on each connection it accepts, as
// long as its answer says nothing of closing; it counts the connections it took and those that
// have ended, and records each request's head with the connection that carried it.
class KeepingOrigin {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;  // the origin closes the connection after the answer
    int closeAfterMs = 0;  // and so long after it
  };
  using Responder = std::function<Answer(const std::string& head)>;
  struct Request {
    int connection;
    std::string head;
  };

  explicit KeepingOrigin(Responder responder) : responder_(std::move(responder)) {
    listener_ = ListenOnLoopback(port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Accept(); });
  }
  ~KeepingOrigin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : served_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return listener_ >= 0; }
  unsigned port() const { return port_; }
  int accepted() const { return accepted_; }
  int ended() const { return ended_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int connection = accepted_++;
      served_.emplace_back([this, fd, connection] { Serve(fd, connection); });
    }
  }
  void Serve(int fd, int connection) {
    std::string data;
    char buffer[4096];
    bool open = true;
    while (open && !stop_) {
      size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
      }
      if (end == std::string::npos) break;
      const std::string head = data.substr(0, end + 4);
      data.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back({connection, head});
      }
      const Answer answer = responder_(head);
      SendText(fd, answer.bytes);
      open = !answer.close;
      if (!open) ::usleep(static_cast<useconds_t>(answer.closeAfterMs) * 1000);
    }
    ::shutdown(fd, SHUT_WR);
    // Once the engine has ended the connection, whatever else it sent is read first (a close
    // with unread bytes resets); a connection the origin ends itself closes at once.
    if (!stop_ && open) {
      std::string rest;
      ReceiveToEnd(fd, rest);
    }
    ::close(fd);
    ++ended_;
  }

  Responder responder_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::mutex lock_;
  std::vector<Request> requests_;
  std::thread thread_;
  std::vector<std::thread> served_;  // the accepting thread's alone until it has ended
};

// An answer with a length that keeps its connection, its body naming the request's path.
KeepingOrigin::Answer KeptAnswer(const std::string& head) {
  const std::string line = FirstLine(head);
  const std::string body = "answer to " + line.substr(4, line.find(' ', 4) - 4);
  return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body};
}

// The Traffic lines of the log, each as its four counts: client sent and received, server sent
// and received.
std::vector<std::vector<unsigned long>> TrafficCounts(CService& service) {
  std::vector<std::vector<unsigned long>> counts;
  for (const std::string& line : LogBodies(service)) {
    const size_t at = line.find("Traffic\t");
    if (at == std::string::npos) continue;
    std::vector<unsigned long> four;
    const char* p = line.c_str() + at + 8;
    for (int i = 0; i < 4; ++i) {
      char* next = nullptr;
      four.push_back(std::strtoul(p, &next, 10));
      p = next;
    }
    counts.push_back(four);
  }
  return counts;
}

// Two requests on one kept client connection to the same server go on one connection to it;
// each is a session of its own, with its own history record and traffic of its own request and
// answer. The idle server connection ends with the client's.
TEST_F(WWWKeepAliveTest, TwoRequestsToOneServerGoOnOneServerConnection) {
  CTestHistory history(home_.File("history"));
  ASSERT_TRUE(history.opened()) << history.why();
  KeepingOrigin origin(KeptAnswer);
  ASSERT_TRUE(origin.ok());
  ASSERT_NO_FATAL_FAILURE(Launch());
  Connection client(port_);
  ASSERT_GE(client.fd, 0);
  const std::string requests[] = {Get(origin.port(), "/one"), Get(origin.port(), "/second")};
  std::vector<Answer> answers;
  for (const std::string& request : requests) {
    ASSERT_TRUE(SendText(client.fd, request));
    answers.push_back(ReadAnswer(client.fd));
    ASSERT_TRUE(answers.back().whole) << Visible(answers.back().head);
    EXPECT_TRUE(SaysKeepAlive(answers.back())) << Visible(answers.back().head);
  }
  EXPECT_EQ("answer to /one", answers[0].body);
  EXPECT_EQ("answer to /second", answers[1].body);
  EXPECT_EQ(1, origin.accepted());
  const std::vector<KeepingOrigin::Request> seen = origin.Requests();
  ASSERT_EQ(2u, seen.size());
  for (const KeepingOrigin::Request& request : seen) {
    EXPECT_EQ(0, request.connection);
    EXPECT_EQ(std::vector<std::string>{"keep-alive"}, HeaderValues(request.head, "Connection"))
        << Visible(request.head);
  }

  ASSERT_TRUE(WaitUntil([&] { return history.Records().size() == 2; }, kWaitMs))
      << history.Records().size() << " history records";
  const std::vector<DBaseValues> records = history.Records();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(answers[i].head.size() + answers[i].body.size()),
              records[i][kHistBytesIn]);
    EXPECT_EQ(std::to_string(requests[i].size()), records[i][kHistBytesOut]);
  }
  // Each session's server counts are its own request's and answer's, not the connection's sum.
  const std::vector<std::vector<unsigned long>> traffic = TrafficCounts(service_);
  ASSERT_EQ(2u, traffic.size());
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].head.size(), traffic[i][2]);
    EXPECT_EQ(KeptAnswer(seen[i].head).bytes.size(), traffic[i][3]);
  }

  ::close(client.fd);
  client.fd = -1;
  EXPECT_TRUE(WaitUntil([&] { return origin.ended() == 1; }, kWaitMs))
      << "the idle server connection outlived the client's";
}

// The kept server connection serves only the server it reaches: a request to another server
// goes on a new connection, and so does the next one to the first.
TEST_F(WWWKeepAliveTest, ARequestToAnotherServerGoesOnANewConnection) {
  KeepingOrigin first(KeptAnswer);
  KeepingOrigin second(KeptAnswer);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_NO_FATAL_FAILURE(Launch());
  Connection client(port_);
  ASSERT_GE(client.fd, 0);
  for (unsigned origin : {first.port(), second.port(), first.port(), first.port()}) {
    ASSERT_TRUE(SendText(client.fd, Get(origin, "/x")));
    EXPECT_EQ("answer to /x", ReadAnswer(client.fd).body);
  }
  EXPECT_EQ(2, first.accepted());
  EXPECT_EQ(1, second.accepted());
  EXPECT_EQ(3u, first.Requests().size());
  // The connection left for the other server has been closed.
  EXPECT_TRUE(WaitUntil([&] { return first.ended() == 1 && second.ended() == 1; }, kWaitMs));
}

// A server whose answer says close, an HTTP/1.0 answer that does not say keep-alive, and an
// answer whose body ends with the server's close: the next request goes on a new connection.
TEST_F(WWWKeepAliveTest, AServerConnectionIsNotReusedUnlessTheServerKeepsIt) {
  const struct {
    const char* name;
    KeepingOrigin::Answer answer;
    bool clientKept;
  } cases[] = {
      {"says close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
       true},
      {"HTTP/1.0 without keep-alive", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true},
      {"a body read to the close", {"HTTP/1.1 200 OK\r\n\r\nhello", true}, false},
  };
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepingOrigin origin([&](const std::string&) { return c.answer; });
    ASSERT_TRUE(origin.ok());
    // The answer's body, by its length on a kept connection, else up to the close.
    auto bodyOf = [&](int fd) {
      if (c.clientKept) {
        const Answer answer = ReadAnswer(fd);
        EXPECT_TRUE(SaysKeepAlive(answer)) << Visible(answer.head);
        return answer.body;
      }
      std::string all;
      EXPECT_EQ(End::Orderly, ReceiveToEnd(fd, all));
      return all.substr(std::min(all.size(), all.find("\r\n\r\n") + 4));
    };
    Connection client(port_);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/a")));
    EXPECT_EQ("hello", bodyOf(client.fd));
    Connection next(port_);
    const int fd = c.clientKept ? client.fd : next.fd;
    ASSERT_TRUE(SendText(fd, Get(origin.port(), "/b")));
    EXPECT_EQ("hello", bodyOf(fd));
    EXPECT_EQ(2, origin.accepted());
  }
}

// A request that the right refuses never reaches the server on the kept connection, which is
// closed; the next allowed request goes on a new one.
TEST_F(WWWKeepAliveTest, ARefusedRequestNeverReachesTheKeptServerConnection) {
  KeepingOrigin origin(KeptAnswer);
  ASSERT_TRUE(origin.ok());
  ASSERT_NO_FATAL_FAILURE(LaunchBanning("/secret", FALSE));
  Connection client(port_);
  ASSERT_GE(client.fd, 0);
  ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/one")));
  EXPECT_EQ("answer to /one", ReadAnswer(client.fd).body);
  ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/secret")));
  const Answer refused = ReadAnswer(client.fd);
  EXPECT_NE(std::string::npos, refused.body.find(kAccessDeniedText)) << Visible(refused.body);
  EXPECT_TRUE(WaitUntil([&] { return origin.ended() == 1; }, kWaitMs))
      << "the server connection stayed open past a refused request";
  ASSERT_TRUE(SendText(client.fd, Get(origin.port(), "/three")));
  EXPECT_EQ("answer to /three", ReadAnswer(client.fd).body);
  const std::vector<KeepingOrigin::Request> seen = origin.Requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("GET /one HTTP/1.0", FirstLine(seen[0].head));
  EXPECT_EQ(0, seen[0].connection);
  EXPECT_EQ("GET /three HTTP/1.0", FirstLine(seen[1].head));
  EXPECT_EQ(1, seen[1].connection);
}

// A server that closes its kept connection while it is idle: the next request finds it ended
// before sending anything and goes on a new connection, the client seeing no error.
TEST_F(WWWKeepAliveTest, AServerConnectionClosedWhileIdleIsReplacedWithoutAnError) {
  KeepingOrigin origin([](const std::string& head) {
    KeepingOrigin::Answer answer = KeptAnswer(head);
    answer.close = true;  // without saying so, once the engine has kept it
    answer.closeAfterMs = 100;
    return answer;
  });
  ASSERT_TRUE(origin.ok());
  ASSERT_NO_FATAL_FAILURE(Launch());
  Connection client(port_);
  ASSERT_GE(client.fd, 0);
  for (const char* path : {"/one", "/two", "/three"}) {
    SCOPED_TRACE(path);
    const int before = origin.ended();
    ASSERT_TRUE(SendText(client.fd, Get(origin.port(), path)));
    const Answer answer = ReadAnswer(client.fd);
    EXPECT_EQ(std::string("answer to ") + path, answer.body) << Visible(answer.head);
    EXPECT_TRUE(SaysKeepAlive(answer)) << Visible(answer.head);
    // The server's close reaches the engine before the next request does.
    ASSERT_TRUE(WaitUntil([&] { return origin.ended() == before + 1; }, kWaitMs));
    ::usleep(50 * 1000);
  }
  EXPECT_EQ(3, origin.accepted());
  EXPECT_EQ(3u, origin.Requests().size());
}

// Debian's chromium, headless, loads a page of 30 scripts from a loopback origin through the
// proxy: it keeps its connections to the proxy, so a handful carry every request, and every
// script arrives whole (each writes its own mark into the page, which chromium then prints).
// The browser, the proxy and the origin in a network namespace with loopback only: nothing the
// browser asks for by itself can leave the machine through the proxy.
class WWWKeepAliveBrowserTest : public WWWKeepAliveTest {
 protected:
  CPrivateNetwork network_;
};

TEST_F(WWWKeepAliveBrowserTest, ChromiumLoadsAPageOfThirtyObjectsOverAHandfulOfConnections) {
  if (!network_.Entered()) GTEST_SKIP() << network_.WhyNot();
  if (FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  constexpr int kObjects = 30;
  // Each script's body is padded so that it spans several packets; one cut short would not
  // parse, and its mark would be missing.
  auto script = [](int n) {
    return "document.getElementById('marks').insertAdjacentHTML('beforeend', '<i>mark-" +
           std::to_string(n) + "</i>');/*" +
           std::string(3000 + n * 97, 'p') + "*/\n";
  };
  LoopbackOrigin origin([&](int fd, const RecordedRequest& request) {
    const std::string line = FirstLine(request.head);
    std::string body;
    std::string type = "application/javascript";
    if (line.find("GET /page.html ") == 0) {
      type = "text/html";
      body = "<html><head><title>thirty</title></head><body><div id=marks></div>\n";
      for (int n = 0; n < kObjects; ++n)
        body += "<script src=\"/object" + std::to_string(n) + ".js\"></script>\n";
      body += "</body></html>\n";
    } else {
      for (int n = 0; n < kObjects; ++n)
        if (line.find("GET /object" + std::to_string(n) + ".js ") == 0) body = script(n);
    }
    const std::string status = body.empty() ? "404 Not Found" : "200 OK";
    SendText(fd, "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
                     "\r\nCache-Control: no-store\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ASSERT_TRUE(origin.ok());
  // Chromium asks for hosts of its maker's on its own even with its background networking off:
  // their names are looked up in an empty table, never by the system's resolver, and the right
  // refuses every request but the origin's.
  struct HostTable {
    HostTable() { SetHostTableForTests({}); }
    ~HostTable() { ClearHostTableForTests(); }
  } hostTable;
  ASSERT_NO_FATAL_FAILURE(LaunchBanning(HostPort(origin.port()) + "/", TRUE));
  {
    std::lock_guard<std::mutex> hold(g_portsLock);
    g_clientPorts.clear();
    g_requestPorts.clear();
  }
  std::vector<std::string> argv = {
      "chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-extensions", "--user-data-dir=" + home_.File("chromium-profile"),
      "--proxy-server=http://" + HostPort(port_),
      // Loopback targets go through the proxy too, not around it.
      "--proxy-bypass-list=<-loopback>", "--dump-dom",
      "http://" + HostPort(origin.port()) + "/page.html"};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  std::string output;
  ASSERT_EQ(0, RunTool(argv, home_.path(), &output, {}, 90000)) << output.substr(0, 4000);
  std::string missing;
  for (int n = 0; n < kObjects; ++n)
    if (output.find("<i>mark-" + std::to_string(n) + "</i>") == std::string::npos)
      missing += " " + std::to_string(n);
  // The page is printed last, after chromium's own messages.
  EXPECT_EQ("", missing) << "objects missing from the page; chromium printed:\n"
                         << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
  size_t connections = 0;
  size_t all = 0;
  {
    std::lock_guard<std::mutex> hold(g_portsLock);
    connections = g_requestPorts.size();
    all = g_clientPorts.size();
  }
  const size_t requests = origin.Requests().size();
  EXPECT_GE(requests, static_cast<size_t>(kObjects + 1));
  // Chromium opens up to six connections to one server at once.
  EXPECT_LE(connections, 8u) << requests << " requests";
  EXPECT_GE(connections, 1u);
  std::string perConnection;
  {
    std::lock_guard<std::mutex> hold(g_portsLock);
    for (const auto& [port, count] : g_requestPorts) perConnection += " " + std::to_string(count);
  }
  std::printf("chromium: %zu requests to the origin over %zu connections (requests on each:%s); "
              "%zu connections to the proxy in all\n",
              requests, connections, perConnection.c_str(), all);
}

}  // namespace
