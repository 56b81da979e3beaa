// A new home as the run command sets it up (scripts/setup-home): the WWW proxy that the engine
// installs serves this machine and the private networks only, the README's way of admitting
// more works, and the engine in the foreground serves a loopback client through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "proxies/www_test_support.h"

#include "access/access_classes.h"
#include "access/fake_request_session.h"
#include "access/right.h"
#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "framework/service_manager.h"
#include "platform/file_system.h"
#include "platform/kernel_objects.h"
#include "platform/system_time.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/www_cache.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/www_service.h"
#include "support/child_process.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

const std::string kSetupHome = KORVANE_SOURCE_DIR "/scripts/setup-home";
const std::string kReg = KORVANE_BUILD_DIR "/korvane-reg";
const std::string kEngine = KORVANE_BUILD_DIR "/korvane-engine";
const std::string kScm = KORVANE_BUILD_DIR "/korvane-scm";
constexpr DWORD kNoLevelSuffices = 3;

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    RegisterProxiesClasses();
    SetRegistryRoot("Pelmor Software", "Korvane");
  }
  void TearDown() override { unsetenv("KORVANE_WWW_PORT"); }

  // Runs the run command's set-up of a new home on this test's home.
  void SetUpNewHome(unsigned wwwPort) {
    setenv("KORVANE_WWW_PORT", std::to_string(wwwPort).c_str(), 1);
    std::string output;
    ASSERT_EQ(RunChild({kSetupHome, kReg}, &output), 0) << output;
  }

  // The engine's own steps on the new home's configuration, as at its first start; the engine
  // is the one that sessions and rights consult while it exists.
  static CService* LoadAsTheEngineDoes(CKorvaneEngine& engine) {
    EXPECT_TRUE(engine.LoadConfiguration());
    engine.CreateBuiltInAccounts();
    engine.CreateDefaultRights();
    engine.m_Services.CreateDefaultServices();
    return engine.m_Services.FindByName("WWW Proxy server");
  }

  // What the WWW service's Access right asks of a client from `address` when it connects: the
  // level it needs (3: none suffices), as a guest that may log in with a password.
  static DWORD RequiredLevelFrom(CService* pWWW, const std::string& address) {
    FakeRequestSession session;
    session.userName = "Guest";
    session.authLevel = 0;
    session.loginLevel = 1;
    session.clientAddress = address;
    return static_cast<DWORD>(pWWW->AccessRight.GetRequiredLevel(session, TRUE));
  }

  TestHome home_;
};

TEST_F(FirstRunTest, ProxyOfANewHomeAdmitsOnlyThisMachineAndThePrivateNetworks) {
  SetUpNewHome(8080);
  CKorvaneEngine engine;
  CService* pWWW = LoadAsTheEngineDoes(engine);
  ASSERT_NE(pWWW, nullptr);
  EXPECT_EQ(pWWW->PortNumber, 8080u);
  EXPECT_EQ(pWWW->BindingOption, 0u);  // it listens everywhere; the right decides who is served
  // It keeps its clients' connections for their next requests, as browsers expect.
  auto* pProxy = dynamic_cast<CWWWService*>(pWWW);
  ASSERT_NE(pProxy, nullptr);
  EXPECT_TRUE(pProxy->KeepClientConnections);

  struct Case {
    const char* address;
    bool admitted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.8.9.10", true},      {"10.0.0.1", true},
      {"10.255.255.254", true},  {"172.16.0.1", true},      {"172.19.200.1", true},
      {"172.20.0.1", true},      {"172.29.1.1", true},      {"172.31.255.254", true},
      {"192.168.0.1", true},     {"192.168.255.1", true},   {"172.15.255.254", false},
      {"172.32.0.1", false},     {"172.2.0.1", false},      {"172.200.0.1", false},
      {"11.0.0.1", false},       {"100.10.0.1", false},     {"192.169.0.1", false},
      {"192.16.8.1", false},     {"203.0.113.9", false},    {"8.8.8.8", false},
      {"1.27.0.1", false},       {"12.7.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequiredLevelFrom(pWWW, c.address), c.admitted ? 0u : kNoLevelSuffices)
        << c.address;
  }

  // Nothing of the new home answers or broadcasts on the machine's networks by itself.
  for (DWORD type : {kServiceTypeDHCP, kServiceTypeZNP}) {
    CService* pService = engine.m_Services.FindByType(type);
    EXPECT_TRUE(pService == nullptr || !pService->Enabled) << type;
  }
  // Without dial-up networking there is no dial-up state monitor to broadcast.
  EXPECT_FALSE(engine.m_Dialer.LoadRasApi());
}

TEST_F(FirstRunTest, ReadmeWaysOfAdmittingMoreClientsWork) {
  SetUpNewHome(8080);
  const std::string recipient =
      "HKLM\\SOFTWARE\\Pelmor Software\\Korvane\\DefaultRights\\Access\\Recipient0";
  std::string output;
  ASSERT_EQ(RunChild({kReg, "add", recipient + "\\IncludedLocations", "/v", "203.0.113.*", "/t",
                      "REG_DWORD", "/d", "0", "/f"},
                     &output),
            0)
      << output;
  {
    CKorvaneEngine engine;
    CService* pWWW = LoadAsTheEngineDoes(engine);
    ASSERT_NE(pWWW, nullptr);
    EXPECT_EQ(RequiredLevelFrom(pWWW, "203.0.113.9"), 0u);
    EXPECT_EQ(RequiredLevelFrom(pWWW, "198.51.100.1"), kNoLevelSuffices);
  }

  ASSERT_EQ(RunChild({kReg, "add", recipient, "/v", "SpecifyLocation", "/t", "REG_DWORD", "/d",
                      "0", "/f"},
                     &output),
            0)
      << output;
  CKorvaneEngine engine;
  CService* pWWW = LoadAsTheEngineDoes(engine);
  ASSERT_NE(pWWW, nullptr);
  EXPECT_EQ(RequiredLevelFrom(pWWW, "198.51.100.1"), 0u);
}

// The README's run flow on a new home: set up, the engine in the foreground under the manager,
// a client on this machine served through the proxy, -stop from another process.
TEST_F(FirstRunTest, CacheOfANewHomeStoresServesIsLimitedAndPurgesWhatWasNotConsulted) {
  SetUpNewHome(FreeLoopbackPort());
  CKorvaneEngine engine;
  ASSERT_TRUE(engine.LoadConfiguration());
  CWWWCache& cache = engine.m_Cache;
  EXPECT_EQ(cache.CacheOptions.load(), CACHEOPT_STORE | CACHEOPT_SERVE);
  EXPECT_EQ(cache.CacheDirectory, "cache");
  EXPECT_EQ(cache.LimitCacheSize, 1u);
  EXPECT_EQ(cache.MaxSize, 100u);
  EXPECT_EQ(cache.AutoPurge, 1u);
  const DWORD now = static_cast<DWORD>(GetSystemTimeAsUnixSeconds());
  CCacheEntry stale;
  stale.LastHit = now - 25 * 3600;
  CCacheEntry recent;
  recent.LastHit = now - 3600;
  EXPECT_TRUE(cache.PurgeFilter.AnyMatchesEntry(stale));
  EXPECT_FALSE(cache.PurgeFilter.AnyMatchesEntry(recent));
}

TEST_F(FirstRunTest, EngineOfANewHomeServesALoopbackClientAndStopsOnRequest) {
  www_test::LoopbackOrigin origin("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(origin.ok());
  const unsigned port = FreeLoopbackPort();
  SetUpNewHome(port);

  HANDLE ready = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  ASSERT_NE(ready, nullptr);
  ChildProcess run = StartChild({kScm, "run", "KorvaneEngine", "--image", kEngine});
  ASSERT_GT(run.pid, 0);
  const bool started = WaitForSingleObject(ready, 15000) == WAIT_OBJECT_0;
  CloseHandle(ready);
  if (started) {
    const www_test::Reply reply = www_test::Exchange(
        port, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(www_test::FirstLine(reply.bytes), "HTTP/1.0 200 OK") << reply.bytes;
    EXPECT_EQ(www_test::BodyOf(reply.bytes), "hello");
    // The same page again comes from the new home's cache.
    const www_test::Reply again = www_test::Exchange(
        port, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(www_test::FirstLine(again.bytes), "HTTP/1.0 200 Document Follows") << again.bytes;
    EXPECT_EQ(www_test::BodyOf(again.bytes), "hello");
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_TRUE(FileExists(home_.File("cache/cache.idx")));
    EXPECT_FALSE(RegKeyPresent("SOFTWARE\\Pelmor Software\\Korvane\\Setup"));
    EXPECT_EQ(RegDwordValue("SOFTWARE\\Pelmor Software\\Korvane\\DefaultRights\\Access\\Recipient0",
                            "SpecifyLocation"),
              1u);
  }

  std::string output;
  EXPECT_EQ(RunChild({kEngine, "-stop"}, &output), 0);
  EXPECT_EQ(output, "Pelmor Korvane Engine service stopped\n");
  output.clear();
  EXPECT_EQ(FinishChild(&run, &output, 20000), 0) << output;
  EXPECT_TRUE(started);
}

// The engine in the foreground under the service manager, for as long as the object lives.
class ForegroundEngine {
 public:
  ForegroundEngine() {
    HANDLE ready = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
    run_ = StartChild({kScm, "run", "KorvaneEngine", "--image", kEngine});
    started_ = ready != nullptr && run_.pid > 0 && WaitForSingleObject(ready, 15000) == WAIT_OBJECT_0;
    if (ready != nullptr) CloseHandle(ready);
  }
  ~ForegroundEngine() {
    std::string output;
    RunChild({kEngine, "-stop"}, &output);
    if (run_.pid > 0) FinishChild(&run_, &output, 20000);
  }
  bool started() const { return started_; }

 private:
  ChildProcess run_;
  bool started_ = false;
};

TEST_F(FirstRunTest, CacheOfANewHomeSurvivesARestartOfTheEngine) {
  const unsigned port = FreeLoopbackPort();
  SetUpNewHome(port);
  std::string request;
  {
    www_test::LoopbackOrigin origin("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nkept!");
    ASSERT_TRUE(origin.ok());
    request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/page HTTP/1.0\r\n\r\n";
    ForegroundEngine engine;
    ASSERT_TRUE(engine.started());
    EXPECT_EQ(www_test::FirstLine(www_test::Exchange(port, request).bytes), "HTTP/1.0 200 OK");
  }
  // The origin has gone with the first engine: the page comes from the index and file on disk.
  ForegroundEngine engine;
  ASSERT_TRUE(engine.started());
  const www_test::Reply reply = www_test::Exchange(port, request);
  EXPECT_EQ(www_test::FirstLine(reply.bytes), "HTTP/1.0 200 Document Follows") << reply.bytes;
  EXPECT_EQ(www_test::BodyOf(reply.bytes), "kept!");
}

}  // namespace
