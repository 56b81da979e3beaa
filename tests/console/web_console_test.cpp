// The web console end to end: its server started in the test, speaking to the real engine in a
// fresh home inside a network namespace of the test's own, and browsers played by cpp-httplib's
// client (from one loopback address or another) and by raw sockets where a browser misbehaves.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/location.h"
#include "access/location_array.h"
#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/request_filter.h"
#include "access/request_filter_collection.h"
#include "access/time_slice.h"
#include "admin/history_database.h"
#include "console/console_client.h"
#include "console/history_report.h"
#include "console/web/web_server.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "framework/lockable_string_map.h"
#include "platform/file_system.h"
#include "platform/thread_messages.h"
#include "support/child_process.h"
#include "support/console_engine_settings.h"
#include "support/console_service_rights.h"
#include "support/dialup_script.h"
#include "support/loopback.h"

namespace {

using nlohmann::json;

const std::string kOwnerPassword = "s3cret";
constexpr DWORD kThirtyMinutesMs = 30 * 60 * 1000;

// One browser: where it comes from, and the session its sign-in gave.
struct Browser {
  std::string from = "127.0.0.1";
  std::string cookie;  // "korvane_session=..."
  std::string csrf;
};

Browser From(const std::string& address) {
  Browser browser;
  browser.from = address;
  return browser;
}

// A body's JSON (null for none that reads).
json BodyOf(const httplib::Result& result) {
  if (!result) return json();
  return json::parse(result->body, nullptr, false);
}

// The cookie's "name=value" out of a Set-Cookie header.
std::string CookiePair(const std::string& header) { return header.substr(0, header.find(';')); }

// Waits up to `ms` for the condition.
template <class Condition>
bool Eventually(Condition condition, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class WebConsoleTest : public ConsoleEngineTest {
 protected:
  void SetUp() override {
    ConsoleEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartEngine();
  }
  void TearDown() override {
    if (web_) web_->Stop();
    ConsoleEngineTest::TearDown();
  }

  // The server on a free loopback port, for this engine, on the test's clock.
  void StartWeb(WebConsoleOptions options = {}) {
    options.listenPort = 0;
    options.engineHost = "127.0.0.1";
    options.enginePort = consolePort_;
    options.clock = [this] { return GetTickCount() + clockAhead_.load(); };
    web_ = std::make_unique<CWebConsoleServer>(options);
    std::string why;
    ASSERT_TRUE(web_->Start(why)) << why;
  }

  httplib::Client Client(const std::string& from = "127.0.0.1") {
    httplib::Client client("127.0.0.1", static_cast<int>(web_->Port()));
    client.set_read_timeout(60, 0);
    client.set_socket_options([from](socket_t fd) {
      sockaddr_in source = LoopbackAddress(0);
      inet_pton(AF_INET, from.c_str(), &source.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    });
    return client;
  }
  httplib::Headers HeadersOf(const Browser& browser, bool csrf = true) {
    httplib::Headers headers;
    if (!browser.cookie.empty()) headers.emplace("Cookie", browser.cookie);
    if (csrf && !browser.csrf.empty()) headers.emplace("X-CSRF-Token", browser.csrf);
    return headers;
  }

  // A sign-in; the browser keeps the session it gave.
  httplib::Result SignIn(Browser& browser, const std::string& user, const std::string& password) {
    httplib::Client client = Client(browser.from);
    httplib::Result result = client.Post(
        "/api/login", json{{"user", user}, {"password", password}}.dump(), "application/json");
    if (result && result->status == 200) {
      browser.cookie = CookiePair(result->get_header_value("Set-Cookie"));
      browser.csrf = BodyOf(result)["csrfToken"];
    }
    return result;
  }
  // The first sign-in of a new home, with its forced change to kOwnerPassword.
  Browser Owner() {
    Browser owner;
    httplib::Result result = SignIn(owner, "Administrator", "");
    EXPECT_TRUE(result && result->status == 200);
    EXPECT_EQ(Call(owner, "POST", "/api/password", {{"oldPassword", ""}, {"newPassword", kOwnerPassword}})->status,
              200);
    return owner;
  }

  httplib::Result Call(const Browser& browser, const std::string& method, const std::string& path,
                       const json& body = nullptr, bool csrf = true) {
    httplib::Client client = Client(browser.from);
    const httplib::Headers headers = HeadersOf(browser, csrf);
    const std::string text = body.is_null() ? "" : body.dump();
    if (method == "GET") return client.Get(path.c_str(), headers);
    if (method == "POST") return client.Post(path.c_str(), headers, text, "application/json");
    if (method == "PUT") return client.Put(path.c_str(), headers, text, "application/json");
    return client.Delete(path.c_str(), headers, text, "application/json");
  }
  int Status(const httplib::Result& result) { return result ? result->status : -1; }

  // Whether the pages' browser scripts can run here: the system's Chromium and the pages' npm
  // packages.
  static bool BrowserAvailable() {
    return FileExists("/usr/bin/chromium") &&
           FileExists(KORVANE_SOURCE_DIR "/console/web/ui/node_modules/playwright-core");
  }
  // The server serving the pages as the build copied them.
  void StartWebWithPages() {
    WebConsoleOptions options;
    options.assetsDir = KORVANE_BUILD_DIR "/console-web";
    StartWeb(options);
  }
  // Runs the browser script tests/web/<script> signed in as Administrator (kOwnerPassword),
  // with the arguments given, the screenshot <build>/screens/<screenshot> and the ui folder;
  // page is the JSON it wrote, checked for the page's errors and for a phone's width.
  void RunPageScript(const std::string& script, const std::vector<std::string>& arguments,
                     const std::string& screenshot, json& page, std::string& output) {
    CreateFolders(KORVANE_BUILD_DIR "/screens");
    std::vector<std::string> command = {"/usr/bin/node", KORVANE_SOURCE_DIR "/tests/web/" + script,
                                        "http://127.0.0.1:" + std::to_string(web_->Port()) + "/",
                                        "Administrator", kOwnerPassword};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(KORVANE_BUILD_DIR "/screens/" + screenshot);
    command.push_back(KORVANE_SOURCE_DIR "/console/web/ui");
    ASSERT_EQ(RunChild(command, &output, 120000), 0) << output;
    page = json::parse(output, nullptr, false);
    ASSERT_FALSE(page.is_discarded()) << output;
    EXPECT_EQ(page["problems"], json::array()) << output;
    EXPECT_LE(page["phoneOverflow"], 0) << "the page is wider than a phone";
  }

  // The fetches through the proxy of a rights page script: served before the change and after
  // its preview, refused by the proxy's "Access Denied" page once it is saved (the origin never
  // hears of that request), and served again after the undo.
  void ExpectLimitedThenUndone(const json& fetches, const std::string& output) {
    EXPECT_EQ(fetches["before"], json::parse(R"({"status": 200, "served": 1, "body": "served"})"))
        << output;
    EXPECT_EQ(fetches["previewed"], json::parse(R"({"status": 200, "served": 2, "body": "served"})"))
        << output;
    EXPECT_NE(fetches["limited"]["body"].get<std::string>().find("<H1>Access Denied</H1>"),
              std::string::npos)
        << output;
    EXPECT_EQ(fetches["limited"]["served"], 2) << "the refused request reached the origin: " << output;
    EXPECT_EQ(fetches["undone"], json::parse(R"({"status": 200, "served": 3, "body": "served"})"))
        << output;
  }

  // The engine's console sessions (on every machine) as the activity listing shows them.
  int ConsoleSessions(const Browser& browser) {
    const json activity = BodyOf(Call(browser, "GET", "/api/activity"));
    int count = 0;
    for (const json& machine : activity["machines"]) {
      for (const json& session : machine["sessions"]) count += session["typeName"] == "console";
    }
    return count;
  }

  std::atomic<DWORD> clockAhead_{0};
  std::unique_ptr<CWebConsoleServer> web_;
};

// A new home: Administrator signs in with the empty password and must change it first; every
// other call is refused until then; afterwards the overview comes whole, and every answer
// carries the safety headers and the cookie its flags.
TEST_F(WebConsoleTest, FirstSignInChangesThePasswordThenTheOverviewComes) {
  StartWeb();
  Browser owner;
  httplib::Result signIn = SignIn(owner, "Administrator", "");
  ASSERT_EQ(Status(signIn), 200) << (signIn ? signIn->body : "");
  const json session = BodyOf(signIn);
  EXPECT_EQ(session["user"], "Administrator");
  EXPECT_EQ(session["mustChangePassword"], true);
  EXPECT_EQ(session["insecure"], false);
  EXPECT_EQ(signIn->body.find("\"password\""), std::string::npos);
  const std::string cookie = signIn->get_header_value("Set-Cookie");
  for (const char* flag : {"HttpOnly", "SameSite=Strict", "Path=/"})
    EXPECT_NE(cookie.find(flag), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;

  httplib::Result refused = Call(owner, "GET", "/api/overview");
  EXPECT_EQ(Status(refused), 403);
  EXPECT_EQ(BodyOf(refused)["mustChangePassword"], true);
  EXPECT_EQ(Status(Call(owner, "POST", "/api/password", {{"oldPassword", ""}, {"newPassword", kOwnerPassword}},
                        false)),
            403);
  httplib::Result changed =
      Call(owner, "POST", "/api/password", {{"oldPassword", ""}, {"newPassword", kOwnerPassword}});
  ASSERT_EQ(Status(changed), 200) << changed->body;
  EXPECT_EQ(BodyOf(changed)["mustChangePassword"], false);

  httplib::Result overview = Call(owner, "GET", "/api/overview");
  ASSERT_EQ(Status(overview), 200);
  const json view = BodyOf(overview);
  EXPECT_FALSE(view["system"]["ProductVersion"].get<std::string>().empty()) << view.dump();
  bool proxy = false;
  for (const json& service : view["services"])
    proxy = proxy || (service["ServiceType"] == "CWWWService" && service["PortNumber"] == wwwPort_);
  EXPECT_TRUE(proxy) << view.dump();
  EXPECT_TRUE(view["machines"].is_number()) << view.dump();
  EXPECT_TRUE(view.contains("dialer"));
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"X-Content-Type-Options", "nosniff"},
           {"Referrer-Policy", "no-referrer"},
           {"Cache-Control", "no-store"}}) {
    EXPECT_EQ(overview->get_header_value(name), value) << name;
  }
  EXPECT_NE(overview->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);

  // The new password signs in at once; the old one no more.
  Browser again;
  EXPECT_EQ(Status(SignIn(again, "Administrator", kOwnerPassword)), 200);
  EXPECT_EQ(BodyOf(Call(again, "GET", "/api/session"))["mustChangePassword"], false);
  Browser old;
  EXPECT_EQ(Status(SignIn(old, "Administrator", "")), 401);
}

// Wrong passwords are 401 and slow that address's sign-ins down, more with each one; a burst of
// guesses from one browser does not keep a person at another from signing in, though the
// engine sees every browser as the web console's one address.
TEST_F(WebConsoleTest, WrongPasswordsSlowThatAddressAndLockNobodyElseOut) {
  StartWeb();
  Owner();
  Browser guesser = From("127.0.0.2");
  for (int n = 0; n < 2; ++n) {
    httplib::Result wrong = SignIn(guesser, "Administrator", "guess");
    ASSERT_EQ(Status(wrong), 401);
    EXPECT_EQ(BodyOf(wrong)["error"], "wrong name or password");
  }
  // Slowed now: refused without a try, the wait said; after it, one more wrong guess doubles it.
  httplib::Result slowed = SignIn(guesser, "Administrator", kOwnerPassword);
  ASSERT_EQ(Status(slowed), 429);
  EXPECT_EQ(slowed->get_header_value("Retry-After"), "1");
  EXPECT_EQ(BodyOf(slowed)["retryAfter"], 1);
  clockAhead_ += 1000;
  EXPECT_EQ(Status(SignIn(guesser, "Administrator", "guess")), 401);
  slowed = SignIn(guesser, "Administrator", "guess");
  ASSERT_EQ(Status(slowed), 429);
  EXPECT_EQ(slowed->get_header_value("Retry-After"), "2");

  // Bursts of guesses at once from a third address: at most one of each reaches the engine, and
  // a person at another browser signs in with the right password while the second is under way.
  const auto burst = [this] {
    std::vector<std::thread> threads;
    std::atomic<int> tried{0};
    for (int n = 0; n < 12; ++n) {
      threads.emplace_back([&] {
        Browser one = From("127.0.0.4");
        if (Status(SignIn(one, "Administrator", "guess")) == 401) ++tried;
      });
    }
    for (std::thread& thread : threads) thread.join();
    return tried.load();
  };
  EXPECT_LE(burst(), 2);
  std::atomic<int> secondBurst{0};
  std::thread second([&] { secondBurst = burst(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Browser other = From("127.0.0.5");
  httplib::Result signIn = SignIn(other, "Administrator", kOwnerPassword);
  second.join();
  EXPECT_EQ(Status(signIn), 200) << (signIn ? signIn->body : "");
  EXPECT_LE(secondBurst.load(), 2);
}

// A change without the sign-in's CSRF token, or with another, is refused and does nothing.
TEST_F(WebConsoleTest, ChangeWithoutTheCsrfTokenIsRefused) {
  StartWeb();
  Browser owner = Owner();
  const json user = {{"Name", "dave"}};
  EXPECT_EQ(Status(Call(owner, "POST", "/api/users", user, false)), 403);
  Browser forged = owner;
  forged.csrf = std::string(64, '0');
  httplib::Result refused = Call(forged, "POST", "/api/users", user);
  EXPECT_EQ(Status(refused), 403);
  EXPECT_NE(BodyOf(refused)["error"].get<std::string>().find("security token"), std::string::npos);
  EXPECT_EQ(Status(Call(owner, "GET", "/api/users/dave")), 404);
  EXPECT_EQ(Status(Call(owner, "POST", "/api/users", user)), 200);
  EXPECT_EQ(Status(Call(owner, "GET", "/api/users/dave")), 200);
  // Not signed in at all: 401.
  EXPECT_EQ(Status(Call(Browser{}, "GET", "/api/overview")), 401);
}

// A user added with a password signs in from another browser and sees the engine's refusals in
// words; the owner's changes go through.
TEST_F(WebConsoleTest, PlainUserIsRefusedInWords) {
  StartWeb();
  Browser owner = Owner();
  httplib::Result added =
      Call(owner, "POST", "/api/users",
           {{"Name", "bob"}, {"password", "bobpw"}, {"settings", {{"RealName", "Bob"}}}});
  ASSERT_EQ(Status(added), 200) << added->body;
  EXPECT_EQ(BodyOf(added)["RealName"], "Bob");
  EXPECT_FALSE(BodyOf(added).contains("Password"));
  EXPECT_TRUE(BodyOf(added)["traffic"].contains("ClientSendTraffic"));

  Browser bob = From("127.0.0.6");
  ASSERT_EQ(Status(SignIn(bob, "bob", "bobpw")), 200);
  const struct {
    const char* method;
    const char* path;
    json body;
    const char* words;
  } kCases[] = {
      {"POST", "/api/users", {{"Name", "carol"}}, "you may not add user carol: it needs the UserAdd right"},
      {"GET", "/api/users", nullptr, "you may not read the accounts: it needs the UserAdd right"},
      {"POST", "/api/services", {{"ServiceType", "CSOCKSService"}, {"Name", "SOCKS"}},
       "it needs the ServiceAdd right"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    httplib::Result refused = Call(bob, c.method, c.path, c.body);
    EXPECT_EQ(Status(refused), 403);
    EXPECT_NE(BodyOf(refused)["error"].get<std::string>().find(c.words), std::string::npos)
        << refused->body;
  }
}

// The event stream: a WWW request through the proxy reaches the browser as events with their
// records, without the page asking.
TEST_F(WebConsoleTest, EventStreamDeliversTheSessionsOfAProxiedRequest) {
  StartWeb();
  Browser owner = Owner();
  std::mutex lock;
  std::string stream;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client client = Client();
    client.Get("/api/events", HeadersOf(owner, false), [&](const char* data, size_t length) {
      std::lock_guard<std::mutex> guard(lock);
      stream.append(data, length);
      return !stop.load();
    });
  });
  const auto seen = [&](const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    return stream.find(text) != std::string::npos;
  };
  ASSERT_TRUE(Eventually([&] { return web_->Figures().streams == 1; }));
  const std::string browser = "127.0.0.3";
  SlowLoopbackOrigin origin;
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  std::string output;
  RunChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "10", "--interface", browser, "-x",
            "http://127.0.0.1:" + std::to_string(wwwPort_), target},
           &output);
  EXPECT_TRUE(Eventually([&] { return seen("event: session-started"); })) << stream;
  EXPECT_TRUE(Eventually([&] { return seen("event: session-ended"); })) << stream;
  EXPECT_TRUE(seen("\"text1\":\"" + browser + "\"")) << stream;
  EXPECT_TRUE(seen("\"typeName\":\"WWW\"")) << stream;
  EXPECT_TRUE(seen("\"traffic\":{\"toClient\":")) << stream;
  // Signing out ends the stream with an "ended" event; the reader stops on its own only after
  // that, so that no event arriving just before the sign-out can close the stream early.
  Call(owner, "POST", "/api/logout");
  EXPECT_TRUE(Eventually([&] { return seen("event: ended"); })) << stream;
  stop = true;
  reader.join();
}

// A browser that opens the stream and never reads: its queue stays within its bound, and once it
// reads it is told to resync.
TEST_F(WebConsoleTest, StreamThatIsNeverReadStaysBoundedAndGetsResync) {
  WebConsoleOptions options;
  options.eventLimits.maxEvents = 40;
  options.eventLimits.maxBytes = 64 * 1024;
  StartWeb(options);
  Browser owner = Owner();
  // The stream on a socket with a small receive window, whose reader does not read.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in server = LoopbackAddress(web_->Port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                              owner.cookie + "\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, request.data(), request.size()));
  ASSERT_TRUE(Eventually([&] { return web_->Figures().streams == 1; }));

  // Messages to the web console's own machine reach its consoles: each one an event of 32 KiB,
  // until the socket's buffers are full and the queue runs over.
  const std::string text(32 * 1024, 'm');
  size_t most = 0;
  for (int n = 0; n < 200 && web_->Figures().resyncs == 0; ++n) {
    ASSERT_EQ(Status(Call(owner, "POST", "/api/activity/127.0.0.1/message", {{"text", text}})), 200);
    most = std::max(most, web_->Figures().queuedEventBytes);
  }
  ASSERT_TRUE(Eventually([&] { return web_->Figures().resyncs > 0; }, 3000))
      << "queued " << web_->Figures().queuedEventBytes << " most " << most;
  most = std::max(most, web_->Figures().queuedEventBytes);
  EXPECT_LE(most, options.eventLimits.maxBytes);

  // Now it reads: after what had gone out before, the resync.
  std::string stream;
  char data[65536];
  SetSocketWaits(fd, 5);
  while (stream.find("event: resync") == std::string::npos) {
    const ssize_t n = recv(fd, data, sizeof data, 0);
    if (n <= 0) break;
    stream.append(data, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_NE(stream.find("event: message"), std::string::npos);
  EXPECT_NE(stream.find("event: resync"), std::string::npos);
}

// Signing out, and 30 minutes without a request, end the engine's console session of that
// browser: the activity listing shows it no more.
TEST_F(WebConsoleTest, SignOutAndIdleTimeOutEndTheEnginesConsoleSession) {
  StartWeb();
  Browser owner = Owner();
  const int alone = ConsoleSessions(owner);
  ASSERT_GE(alone, 1);

  Browser second;
  ASSERT_EQ(Status(SignIn(second, "Administrator", kOwnerPassword)), 200);
  EXPECT_TRUE(Eventually([&] { return ConsoleSessions(owner) == alone + 1; }));
  EXPECT_EQ(Status(Call(second, "POST", "/api/logout", nullptr, false)), 403);  // no token
  EXPECT_EQ(Status(Call(second, "POST", "/api/logout")), 200);
  EXPECT_EQ(Status(Call(second, "GET", "/api/session")), 401);
  EXPECT_TRUE(Eventually([&] { return ConsoleSessions(owner) == alone; }));

  Browser idle;
  ASSERT_EQ(Status(SignIn(idle, "Administrator", kOwnerPassword)), 200);
  EXPECT_TRUE(Eventually([&] { return ConsoleSessions(owner) == alone + 1; }));
  // 29 minutes on, the owner's request keeps the owner; 2 minutes more and the idle one is gone.
  clockAhead_ += kThirtyMinutesMs - 60000;
  EXPECT_EQ(Status(Call(owner, "GET", "/api/session")), 200);
  clockAhead_ += 2 * 60000;
  EXPECT_TRUE(Eventually([&] { return ConsoleSessions(owner) == alone; })) << ConsoleSessions(owner);
  EXPECT_EQ(Status(Call(idle, "GET", "/api/session")), 401);
}

// Bodies past the bound, and bodies that are not the JSON a call takes, are refused with the
// reason; nothing is changed.
TEST_F(WebConsoleTest, OversizeAndMalformedBodiesAreRefusedWithTheReason) {
  StartWeb();
  Browser owner = Owner();
  httplib::Client client = Client();
  const httplib::Headers headers = HeadersOf(owner);
  const std::string huge = "{\"Name\":\"" + std::string(2u << 20, 'x') + "\"}";
  httplib::Result oversize = client.Post("/api/users", headers, huge, "application/json");
  ASSERT_TRUE(oversize);
  EXPECT_EQ(oversize->status, 413);
  EXPECT_NE(BodyOf(oversize)["error"].get<std::string>().find("over"), std::string::npos)
      << oversize->body;

  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const struct {
    std::string body;
    const char* words;
  } kCases[] = {
      {"{\"Name\": ", "the body is not JSON"},
      {"[1, 2]", "must be a JSON object"},
      {"{\"Name\": " + deep + "}", "nested too deeply"},
      {"{\"Name\": 7}", "\"Name\" must be a text"},
      {"{\"Name\": \"erin\", \"settings\": {\"Frist\": 1}}", "Frist"},
      {"{\"Name\": \"erin\", \"settings\": {\"Password\": \"x\"}}", "a password is not a setting"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    httplib::Result refused = client.Post("/api/users", headers, c.body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(BodyOf(refused)["error"].get<std::string>().find(c.words), std::string::npos)
        << refused->body;
  }
  EXPECT_EQ(Status(Call(owner, "GET", "/api/users/erin")), 404);
  EXPECT_EQ(Status(Call(owner, "DELETE", "/api/activity/127.0.0.1/sessions/x")), 400);
  EXPECT_EQ(Status(Call(owner, "GET", "/api/nothing")), 404);
  // The server still answers.
  EXPECT_EQ(Status(Call(owner, "GET", "/api/session")), 200);
}

// The engine goes away: the next call answers 502 and ends the browser's session.
TEST_F(WebConsoleTest, LostEngineConnectionIs502AndEndsTheSession) {
  StartWeb();
  Browser owner = Owner();
  StopEngineProcess(engine_);
  httplib::Result lost = Call(owner, "GET", "/api/overview");
  EXPECT_EQ(Status(lost), 502);
  EXPECT_NE(BodyOf(lost)["error"].get<std::string>().find("connection to the engine is lost"),
            std::string::npos);
  // The session has ended; the browser is told why until it signs in again.
  EXPECT_EQ(Status(Call(owner, "GET", "/api/session")), 502);
  EXPECT_EQ(web_->Figures().sessions, 0u);
  Browser later;
  EXPECT_EQ(Status(SignIn(later, "Administrator", kOwnerPassword)), 502);
}

// Under TLS the cookie is Secure and the session says so; plain HTTP by --insecure-http marks
// every answer; a Host that is no loopback name is refused while the console serves loopback.
TEST_F(WebConsoleTest, TlsInsecureHttpAndForeignHostsAreMarkedOrRefused) {
  const std::string cert = home_.File("cert.pem");
  const std::string key = home_.File("key.pem");
  std::string output;
  ASSERT_EQ(RunChild({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                      "2", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                     &output),
            0)
      << output;
  WebConsoleOptions tls;
  tls.tlsCertFile = cert;
  tls.tlsKeyFile = key;
  StartWeb(tls);
  {
    httplib::SSLClient client("127.0.0.1", static_cast<int>(web_->Port()));
    client.enable_server_certificate_verification(false);
    httplib::Result signIn = client.Post(
        "/api/login", json{{"user", "Administrator"}, {"password", ""}}.dump(), "application/json");
    ASSERT_EQ(Status(signIn), 200);
    EXPECT_NE(signIn->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    EXPECT_EQ(BodyOf(signIn)["tls"], true);
    EXPECT_EQ(signIn->get_header_value("X-Korvane-Insecure"), "");
  }
  web_->Stop();
  EXPECT_EQ(web_->Figures().sessions, 0u);

  WebConsoleOptions plain;
  plain.insecureHttp = true;
  StartWeb(plain);
  Browser owner;
  httplib::Result signIn = SignIn(owner, "Administrator", "");
  ASSERT_EQ(Status(signIn), 200);
  EXPECT_EQ(signIn->get_header_value("X-Korvane-Insecure"), "1");
  EXPECT_EQ(BodyOf(signIn)["insecure"], true);

  httplib::Client client = Client();
  httplib::Result foreign = client.Get("/api/session", {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_NE(foreign->get_header_value("Content-Security-Policy"), "");
}

// --- The operations pages' calls ---------------------------------------------------------------

// The history figures of the engine's own table are the numbers the console library reads from
// it, and each table comes as CSV; a bad period or table is refused in words. Every right comes
// in words, and the scheduler's calendar for the days asked.
TEST_F(WebConsoleTest, OperationsCallsAnswerFromTheEnginesObjects) {
  StartWeb();
  Browser owner = Owner();
  const COleDateTime now = GetCurrentLocalTime();
  const std::string from = (now - COleDateTimeSpan(1, 0, 0, 0)).Format("%Y-%m-%d");
  const std::string to = (now + COleDateTimeSpan(1, 0, 0, 0)).Format("%Y-%m-%d");
  ConsoleHistoryPeriod period;
  period.from = from;
  period.to = to;
  period.utcOffsetMinutes = -GetTimeZoneBias();
  // A sign-out ends its console session, which leaves a record; once the table and the call
  // agree on a table that holds some, the numbers are the table's.
  Browser other;
  ASSERT_EQ(Status(SignIn(other, "Administrator", kOwnerPassword)), 200);
  ASSERT_EQ(Status(Call(other, "POST", "/api/logout")), 200);
  json figures, expected;
  const bool same = Eventually([&] {
    nlohmann::ordered_json read;
    std::string why;
    if (!ReadHistoryFigures(home_.File("history.dbf"), period, read, why)) return false;
    expected = json::parse(read.dump());
    figures = BodyOf(Call(owner, "GET", "/api/history/figures/" + from + "/" + to));
    return expected["Totals"]["Sessions"] > 0 && figures == expected;
  }, 20000);
  EXPECT_TRUE(same) << figures.dump() << "\n" << expected.dump();

  const json csv = BodyOf(Call(owner, "GET", "/api/history/csv/services/" + from + "/" + to));
  EXPECT_EQ(csv["fileName"], "history-services-" + from + "-" + to + ".csv");
  EXPECT_EQ(csv["csv"].get<std::string>().rfind("Type,Service,Sessions,BytesIn,BytesOut\r\n", 0),
            0u)
      << csv.dump();
  httplib::Result bad = Call(owner, "GET", "/api/history/figures/2026-02-30/2026-03-01");
  EXPECT_EQ(Status(bad), 400);
  EXPECT_NE(BodyOf(bad)["error"].get<std::string>().find("bad date \"2026-02-30\""),
            std::string::npos);
  EXPECT_EQ(Status(Call(owner, "GET", "/api/history/csv/machines/" + from + "/" + to)), 404);

  const json words = BodyOf(Call(owner, "GET", "/api/rights/words"));
  ASSERT_EQ(words["rights"].size(), 13u) << words.dump();
  EXPECT_EQ(words["rights"][0]["Sentences"], json::array({"Everyone may use the services."}));
  EXPECT_EQ(words["rights"][5]["Sentences"],
            json::array({"Members of the group Administrators may monitor activity on this "
                         "server."}));

  const json calendar = BodyOf(Call(owner, "GET", "/api/schedule/calendar/2026-12-14/2"));
  EXPECT_EQ(calendar, json::parse(R"({"From": "2026-12-14 00:00", "To": "2026-12-16 00:00",
                                      "Runs": [], "Truncated": false})"));
  EXPECT_EQ(Status(Call(owner, "GET", "/api/schedule/calendar/2026-13-01/2")), 400);
  EXPECT_EQ(Status(Call(owner, "GET", "/api/schedule/calendar/2026-12-14/43")), 400);
}

// The history page in a real browser: known records added to the engine's table give exactly
// their numbers in the tables under the charts, the CSV download is the server's CSV, and the
// page fits a phone's width. The screenshots are kept in <build>/screens/ops-history*.png.
TEST_F(WebConsoleTest, HistoryPageShowsTheNumbersOfTheTable) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no chromium or playwright-core (npm ci in console/web/ui)";
  StartWebWithPages();
  Browser owner = Owner();
  // Three sessions in November, far from the engine's own records of today.
  const int offset = -GetTimeZoneBias();
  auto start = [offset](int day, int hour) {
    LONGLONG local = 0;
    COleDateTime(2026, 11, day, hour, 0, 0).GetAsUnixTime(local);
    return static_cast<DWORD>(local - offset * 60);
  };
  struct Known {
    const char* user;
    DWORD type;
    const char* description;
    DWORD start, in, out;
  } known[] = {
      {"alice", 5, "http://www.example.com/a", start(2, 9), 4000, 400},
      {"bob", 6, "FTP: anon at ftp.example.org", start(2, 15), 1000, 100},
      {"alice", 5, "http://www.example.com/b", start(4, 11), 2000, 200},
  };
  {
    CHistoryDatabase history;
    history.SetPath(home_.path());
    std::string why;
    ASSERT_TRUE(history.Open(&why)) << why;
    for (const Known& k : known) {
      CHistoryRecord r;
      r.UserName = k.user;
      r.SessionType = k.type;
      r.Description = k.description;
      r.Start = k.start;
      r.Duration = 60;
      r.BytesIn = k.in;
      r.BytesOut = k.out;
      ASSERT_GT(history.AddRecord(r), 0);
    }
  }
  std::string output;
  json page;
  ASSERT_NO_FATAL_FAILURE(RunPageScript("ops_history_page.mjs", {"2026-11-02", "2026-11-04"},
                                        "ops-history.png", page, output));
  EXPECT_EQ(page["tables"]["days"], json::parse(R"([["2026-11-02", "5000", "500", "2"],
                                                    ["2026-11-03", "0", "0", "0"],
                                                    ["2026-11-04", "2000", "200", "1"]])"));
  EXPECT_EQ(page["tables"]["users"], json::parse(R"([["alice", "6000", "600", "2", "120"],
                                                     ["bob", "1000", "100", "1", "60"]])"));
  EXPECT_EQ(page["tables"]["services"], json::parse(R"([["WWW", "6000", "600", "2"],
                                                        ["FTP", "1000", "100", "1"]])"));
  EXPECT_EQ(page["tables"]["servers"], json::parse(R"([["www.example.com", "2", "6000", "600"],
                                                       ["ftp.example.org", "1", "1000", "100"]])"));
  EXPECT_EQ(page["tables"]["hours"][9], json::parse(R"(["9", "1"])"));
  nlohmann::ordered_json figures;
  std::string why, csv;
  ConsoleHistoryPeriod period{"2026-11-02", "2026-11-04", offset};
  ASSERT_TRUE(ReadHistoryFigures(home_.File("history.dbf"), period, figures, why)) << why;
  ASSERT_TRUE(HistoryFiguresCsv(figures, "users", csv, why));
  EXPECT_EQ(page["csv"], csv);
  EXPECT_EQ(page["csvName"], "history-users-2026-11-02-2026-11-04.csv");
}

}  // namespace

namespace {

// The web console beside an engine whose WWW cache stores and serves, with a purge rule that
// matches every entry (consulted less than 100,000 hours ago) so that a purge empties it.
class WebCacheTest : public WebConsoleTest {
 protected:
  void SetUp() override {
    ConsoleEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string cache = kConsoleTestProduct + "\\Cache";
    ASSERT_TRUE(RegSetTextValue(cache, "CacheDirectory", home_.File("cache")));
    ASSERT_TRUE(RegSetDwordValue(cache, "CacheOptions", 0));
    ASSERT_TRUE(RegSetDwordValue(cache, "LimitCacheSize", 1));
    ASSERT_TRUE(RegSetDwordValue(cache, "MaxSize", 50));
    const std::string rule = cache + "\\PurgeFilter\\Filter0";
    ASSERT_TRUE(RegSetTextValue(rule, "Name", "Everything"));
    const std::string criterion = rule + "\\Criterion0";
    ASSERT_TRUE(RegSetTextValue(criterion, "Type", "CCachePurgeCriterion"));
    ASSERT_TRUE(RegSetTextValue(criterion, "Name", "Last hit"));
    ASSERT_TRUE(RegSetDwordValue(criterion, "DataIndex", 7));   // hours since the last hit
    ASSERT_TRUE(RegSetDwordValue(criterion, "Comparison", 2));  // less than
    ASSERT_TRUE(RegSetDwordValue(criterion, "DataType", 1));
    ASSERT_TRUE(RegSetDwordValue(criterion, "dwData", 100000));
    StartEngine();
  }
};

// The cache page in a real browser: storing switched on in its form, then a URL removed and a
// purge from the page each send the next request through the WWW proxy to the origin again,
// while what stays cached is still served without it. Screenshots in <build>/screens/ops-cache*.
TEST_F(WebCacheTest, PurgeAndRemovalFromThePageActOnTheCache) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no chromium or playwright-core (npm ci in console/web/ui)";
  StartWebWithPages();
  Browser owner = Owner();
  std::string output;
  json page;
  ASSERT_NO_FATAL_FAILURE(RunPageScript("ops_cache_page.mjs", {std::to_string(wwwPort_)},
                                        "ops-cache.png", page, output));
  const json& steps = page["steps"];
  // Each fetched twice: the second of each came from the cache.
  EXPECT_EQ(steps["cached"], json::parse(R"({"statuses": [200, 200], "counts": {"/a": 1, "/b": 1}})"))
      << output;
  EXPECT_NE(steps["usedShown"], "0") << "the page shows no space used: " << output;
  EXPECT_EQ(steps["removed"], json::parse(R"({"statuses": [200, 200], "counts": {"/a": 2, "/b": 1}})"))
      << output;
  EXPECT_EQ(steps["usedAfterPurge"], "0") << output;
  EXPECT_EQ(steps["purged"], json::parse(R"({"statuses": [200, 200], "counts": {"/a": 3, "/b": 2}})"))
      << output;

  // The calls themselves: a removal needs its URL, and a key the cache has not is refused.
  EXPECT_EQ(Status(Call(owner, "POST", "/api/cache/remove", json::object())), 400);
  EXPECT_EQ(Status(Call(owner, "POST", "/api/cache/remove", {{"url", ""}})), 400);
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/cache", {{"settings", {{"NoSuchKey", 1}}}})), 400);
  const json cache = BodyOf(Call(owner, "GET", "/api/cache"));
  EXPECT_EQ(cache["settings"]["CacheOptions"], 3) << cache.dump();
  EXPECT_EQ(cache["usage"]["LimitBytes"], 50.0 * 1024 * 1024) << cache.dump();
}

}  // namespace

namespace {

// The web console beside an engine with dial-up networking on and one scripted phonebook
// entry, "Provider", whose dial goes through its steps slowly enough to be seen.
class WebDialerTest : public WebConsoleTest {
 protected:
  void SetUp() override {
    ConsoleEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InstallDialupForTests();
    const std::string dialer = kConsoleTestProduct + "\\Dialer";
    ASSERT_TRUE(RegSetDwordValue(dialer, "TimerInterval", 1));
    const std::string profile = dialer + "\\Profiles\\Provider";
    ASSERT_TRUE(RegSetTextValue(profile, "Name", "Provider"));
    ASSERT_TRUE(RegSetTextValue(profile, "ProfileName", "Provider"));
    ASSERT_TRUE(RegSetTextValue(profile, "Password", "dial-secret"));
    ASSERT_TRUE(RegSetDwordValue(profile, "AutoDisconnect", 0));
    ASSERT_TRUE(RegSetTextValue(profile + "\\AccessRights\\Recipient0", "UserName", "Everyone"));
    ScriptEntryForTests("Provider", {{"Steps", "0:300 1:300 2:300 5:300"}, {"Address", "10.77.0.2"}});
    StartEngine();
  }
};

// The dialer page in a real browser: the scripted entry dialled from the page shows its dial's
// states live until "Connected", and hung up from the page until it is disconnected. The
// screenshots are kept in <build>/screens/ops-dialer*.png.
TEST_F(WebDialerTest, DialAndHangUpFromThePageShowTheStateLive) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no chromium or playwright-core (npm ci in console/web/ui)";
  StartWebWithPages();
  Browser owner = Owner();
  std::string output;
  json page;
  ASSERT_NO_FATAL_FAILURE(RunPageScript("ops_dialer_page.mjs", {"Provider"}, "ops-dialer.png", page,
                                        output));
  EXPECT_EQ(page["before"], "Off Line") << output;
  const std::vector<std::string> states = page["states"];
  auto at = [&states](const std::string& text) {
    return std::find(states.begin(), states.end(), text) - states.begin();
  };
  // The dial's progress came before "Connected", and the hang-up after it.
  ASSERT_LT(at("Connected"), static_cast<long>(states.size())) << output;
  EXPECT_LT(at("Dialing Provider"), at("Connected")) << output;
  EXPECT_EQ(states.back(), "Disconnected from Provider") << output;
  EXPECT_FALSE(page["log"].empty()) << output;

  // The calls themselves: the profiles' dial-up passwords never reach the page, nor are they
  // taken from it; a dial names its profile.
  const json dialer = BodyOf(Call(owner, "GET", "/api/dialer"));
  ASSERT_TRUE(dialer["settings"]["Profiles"].contains("Provider")) << dialer.dump();
  EXPECT_FALSE(dialer["settings"]["Profiles"]["Provider"].contains("Password")) << dialer.dump();
  EXPECT_NE(dialer["profiles"][0]["StatusText"], "Connected") << dialer.dump();
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/dialer",
                        {{"settings", {{"Profiles", {{"Provider", {{"Password", "x"}}}}}}}})),
            400);
  EXPECT_EQ(Status(Call(owner, "POST", "/api/dialer/dial", json::object())), 400);
  const json changed = BodyOf(Call(owner, "PUT", "/api/dialer",
                                   {{"settings", {{"Profiles", {{"Provider", {{"Retries", 5}}}}}}}}));
  EXPECT_EQ(changed["settings"]["Profiles"]["Provider"]["Retries"], 5) << changed.dump();

  // The rules changed in the page are the engine's now, and the page said what they do.
  EXPECT_EQ(page["rulesBefore"],
            "Dial on demand is off: the link is dialled only from here or by a scheduled event.")
      << output;
  EXPECT_EQ(page["rulesSaved"], "When a client needs the Internet and no link is up, the engine "
                                "dials Provider. Never for intranet.example, printer.")
      << output;
  EXPECT_NE(page["badWords"].get<std::string>().find("must be a whole number"), std::string::npos)
      << output;
  EXPECT_EQ(dialer["settings"]["EnablePrimary"], 1) << dialer.dump();
  EXPECT_EQ(dialer["settings"]["Primary"], "Provider") << dialer.dump();
  EXPECT_EQ(dialer["localSites"], json::array({"intranet.example", "printer"})) << dialer.dump();
  EXPECT_EQ(dialer["settings"]["Profiles"]["Provider"]["DisconnectAfter"], 600) << dialer.dump();
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/dialer", {{"localSites", {"two words"}}})), 400);
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/dialer", {{"localSites", "printer"}})), 400);
  const json sites = BodyOf(Call(owner, "PUT", "/api/dialer", {{"localSites", json::array()}}));
  EXPECT_EQ(sites["localSites"], json::array()) << sites.dump();
  EXPECT_EQ(sites["settings"]["Primary"], "Provider") << sites.dump();
}

}  // namespace

// The rights page in a real browser: the Access right's first recipient limited from the page
// to a location this machine is not on refuses the next request through the WWW proxy (the
// preview alone changes nothing), and undone from the page serves it again, though another
// console's change made the page read the rights again while the undo was being typed. The
// words before saving say what the right will do. Screenshots in <build>/screens/ops-rights*.png.
TEST_F(WebConsoleTest, RightChangedFromThePageIsEnforcedAtOnce) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no chromium or playwright-core (npm ci in console/web/ui)";
  StartWebWithPages();
  Browser owner = Owner();
  std::string output;
  json page;
  ASSERT_NO_FATAL_FAILURE(RunPageScript("ops_rights_page.mjs", {std::to_string(wwwPort_)},
                                        "ops-rights.png", page, output));
  ExpectLimitedThenUndone(page["fetches"], output);
  ASSERT_FALSE(page["wordsPreview"].empty()) << output;
  EXPECT_NE(page["wordsPreview"][0].get<std::string>().find("192.168.77.*"), std::string::npos)
      << output;
  EXPECT_EQ(page["noteEdited"],
            json::array({"Edited since this preview: press Preview again to see what the right will say."}))
      << output;
  EXPECT_EQ(page["wordsSaved"], page["wordsPreview"]) << output;
  EXPECT_EQ(page["wordsUndone"], page["wordsBefore"]) << output;
  // The other console's change came while the undo was being typed: the page read the rights
  // again and kept what the person had typed.
  EXPECT_EQ(page["editsKept"], json::parse(R"({"SpecifyLocation": false, "IncludedLocations": ""})"))
      << output;

  // The call itself: a recipient that is not there, and a flag that is not true or false.
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/rights/0/recipients/9/locations", json::object())), 404);
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/rights/13/recipients/0/locations", json::object())), 400);
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/rights/0/recipients/0/locations",
                        {{"SpecifyLocation", 1}})),
            400);
}

namespace {

CRequestCriterion* TextCriterion(DWORD variable, DWORD comparison, const std::string& text) {
  auto* criterion = new CRequestCriterion;
  criterion->DataIndex = variable;
  criterion->Comparison = comparison;
  criterion->Value.SetString(text);
  return criterion;
}

// The engine beside a WWW proxy whose own Access right lets in only its one recipient
// (everyone, the global right not consulted), with a ban filter (URLs containing "/banned",
// servers ending with ".example.com") and a request filter (GET only); a location and a DHCP
// assumption of the engine's, set up through the engine's console once the owner has signed in
// (Owner). service_ is the proxy's name.
class WebServiceRightTest : public WebConsoleTest {
 protected:
  void SetUpServiceRight() {
    CConsoleClient console;
    ASSERT_TRUE(console.Connect("127.0.0.1", consolePort_, "Administrator", kOwnerPassword).ok());
    auto* recipient = new CRecipient;
    recipient->SpecifyBan = TRUE;
    recipient->BanFilter.AddCriterion(TextCriterion(VarHTTPURL, CompareContains, "/banned"));
    recipient->BanFilter.AddCriterion(TextCriterion(VarServerName, CompareEndsWith, ".example.com"));
    recipient->SpecifyRequest = TRUE;
    auto* filter = new CRequestFilter;
    filter->AddCriterion(TextCriterion(VarHTTPMethod, CompareEquals, "GET"));
    recipient->RequestFilter.Add(filter);
    std::string why;
    ASSERT_TRUE(GiveServiceAccessRight(console, wwwPort_, recipient, service_, why)) << why;

    CLocationArray locations{[](const std::string&) { return TRUE; }};
    CLockableStringMap assumptions;
    ASSERT_TRUE(console.GetAssumptions(locations, assumptions).ok());
    auto* location = new CLocation;
    location->IPFilter.Filter = "10.1.2.*";
    location->IPFilter.Compile();
    location->Username = "Administrator";
    locations.Add(location);
    assumptions.SetAt("LAPTOP7", "Guest");
    ASSERT_TRUE(console.SetAssumptions(locations, assumptions).ok());
  }

  // The service's entry in the rights' words.
  json ServiceEntry(const Browser& browser) {
    const json words = BodyOf(Call(browser, "GET", "/api/rights/words"));
    for (const json& service : words.value("services", json::array()))
      if (service.value("Name", "") == service_) return service["rights"][0];
    return json();
  }
  std::string LocationsPath(int type = 0, int index = 0) {
    return "/api/services/" + service_ + "/rights/" + std::to_string(type) + "/recipients/" +
           std::to_string(index) + "/locations";
  }

  std::string service_;
};

// What the words say of the proxy's own right and its filters, and of the locations and
// assumptions.
// The proxy's recipient in words, for the proxy named `service`.
std::string ServiceRecipientWords(const std::string& service) {
  return "Everyone may use the " + service +
         ", only for requests where HTTP Method equals \"GET\", unless HTTP URL contains "
         "\"/banned\" or Server name ends with \".example.com\".";
}
const json kFilterWords = json::array(
    {"Requests where HTTP URL contains \"/banned\" are refused.",
     "Requests where Server name ends with \".example.com\" are refused.",
     "Requests where HTTP Method equals \"GET\" are let in.", "Other requests are refused."});

}  // namespace

// The calls of a service's own right: its entry among the rights' words (with its filters'
// criteria), a preview that saves nothing, a change that the next connection through the
// proxy meets and its undo, the locations and assumptions in words, and the refusals of a
// service, right type or recipient that is not there.
TEST_F(WebServiceRightTest, ServiceRightCallsAnswerInWordsAndChangeTheService) {
  StartWeb();
  Browser owner = Owner();
  ASSERT_NO_FATAL_FAILURE(SetUpServiceRight());
  json entry = ServiceEntry(owner);
  ASSERT_TRUE(entry.is_object()) << service_;
  EXPECT_EQ(entry["Description"], "Users can access this service");
  EXPECT_EQ(entry["IncludeDefaultRights"], 0);
  EXPECT_EQ(entry["Sentences"], json::array({ServiceRecipientWords(service_)})) << entry.dump();
  const json& filters = entry["Recipients"][0]["Filters"];
  EXPECT_EQ(filters["Ban"]["Criteria"][1],
            json::parse(R"({"DataIndex": 2, "Variable": "Server name", "Comparison": 5,
                           "ComparisonName": "ends with", "Value": ".example.com", "Not": false,
                           "Words": "Server name ends with \".example.com\""})"))
      << filters.dump();

  // One GET with curl through the proxy: its body. Served, it comes from an origin that
  // answers once with an empty page; refused, the proxy answers itself (the target's port is
  // one nobody listens on, so no origin's answer can stand in for a refusal).
  const auto fetch = [&](bool served) {
    std::unique_ptr<SlowLoopbackOrigin> origin;
    if (served) origin = std::make_unique<SlowLoopbackOrigin>(0);
    const unsigned port = served ? origin->port() : FreeConsoleTestPort();
    std::string output;
    RunChild({"/usr/bin/curl", "-s", "-m", "10", "-x", "http://127.0.0.1:" + std::to_string(wwwPort_),
              "http://127.0.0.1:" + std::to_string(port) + "/page"},
             &output);
    return output;
  };
  const json limited = {{"SpecifyLocation", true}, {"IncludedLocations", {"192.168.77.*"}}};
  json preview = limited;
  preview["preview"] = true;
  httplib::Result answer = Call(owner, "PUT", LocationsPath(), preview);
  ASSERT_EQ(Status(answer), 200) << (answer ? answer->body : "");
  EXPECT_EQ(BodyOf(answer)["saved"], false);
  EXPECT_NE(BodyOf(answer)["Sentences"][0].get<std::string>().find("Everyone on 192.168.77.* may use the " + service_ + ","),
            std::string::npos)
      << answer->body;
  EXPECT_EQ(ServiceEntry(owner)["Sentences"], json::array({ServiceRecipientWords(service_)}))
      << "a preview saved the change";
  EXPECT_EQ(fetch(true), "");

  answer = Call(owner, "PUT", LocationsPath(), limited);
  ASSERT_EQ(Status(answer), 200) << (answer ? answer->body : "");
  EXPECT_EQ(BodyOf(answer)["saved"], true);
  EXPECT_NE(fetch(false).find("<H1>Access Denied</H1>"), std::string::npos);
  EXPECT_EQ(ServiceEntry(owner)["Recipients"][0]["IncludedLocations"], json::array({"192.168.77.*"}));
  answer = Call(owner, "PUT", LocationsPath(), {{"SpecifyLocation", false}, {"IncludedLocations", json::array()}});
  ASSERT_EQ(Status(answer), 200);
  EXPECT_EQ(fetch(true), "");
  EXPECT_EQ(ServiceEntry(owner)["Sentences"], json::array({ServiceRecipientWords(service_)}));

  const json places = BodyOf(Call(owner, "GET", "/api/locations"));
  EXPECT_EQ(places["Locations"], json::parse(R"([{"Position": 0, "Filter": "10.1.2.*",
      "Username": "Administrator",
      "Sentence": "Machines on 10.1.2.* are taken to be the user Administrator."}])"))
      << places.dump();
  EXPECT_EQ(places["Assumptions"], json::parse(R"([{"Machine": "LAPTOP7", "Username": "Guest",
      "Sentence": "At any address, the machine whose DHCP lease names it LAPTOP7 is taken to be a guest (no user is assumed for it)."}])"))
      << places.dump();

  EXPECT_EQ(Status(Call(owner, "PUT", "/api/services/No%20Such/rights/0/recipients/0/locations",
                        json::object())),
            404);
  EXPECT_EQ(Status(Call(owner, "PUT", LocationsPath(3), json::object())), 400);
  EXPECT_EQ(Status(Call(owner, "PUT", LocationsPath(0, 1), json::object())), 404);
  EXPECT_EQ(Status(Call(owner, "PUT", LocationsPath(), {{"IncludedLocations", {1}}})), 400);
  // The StartStop right has no recipient of its own.
  EXPECT_EQ(Status(Call(owner, "PUT", LocationsPath(1), json::object())), 404);
}

// The rights page in a real browser: the WWW proxy's own Access right, grouped under its
// service, is opened from the keyboard and limited from the page to a location this machine
// is not on, which refuses the next request with curl through the proxy (the preview alone
// changes nothing); undone from the page, the request is served again. The right's filters
// come in sentences and criterion by criterion, as the engine has them (its ban refuses a
// banned URL), and the locations and assumptions in words. Screenshots in
// <build>/screens/ops-rights-service*.png.
TEST_F(WebServiceRightTest, ServiceRightChangedFromThePageIsEnforcedAtOnce) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no chromium or playwright-core (npm ci in console/web/ui)";
  StartWebWithPages();
  Browser owner = Owner();
  ASSERT_NO_FATAL_FAILURE(SetUpServiceRight());
  std::string output;
  json page;
  ASSERT_NO_FATAL_FAILURE(RunPageScript("ops_rights_service_page.mjs",
                                        {std::to_string(wwwPort_), service_},
                                        "ops-rights-service.png", page, output));
  ExpectLimitedThenUndone(page["fetches"], output);
  // The ban filter refuses the banned URL (between the first fetch and the preview).
  EXPECT_NE(page["fetches"]["banned"]["body"].get<std::string>().find("<H1>Access Denied</H1>"),
            std::string::npos)
      << output;
  EXPECT_EQ(page["fetches"]["banned"]["served"], 1) << output;

  EXPECT_EQ(page["heading"], service_ + ": Access · Users can access this service") << output;
  EXPECT_EQ(page["wordsBefore"], json::array({ServiceRecipientWords(service_)})) << output;
  EXPECT_EQ(page["filterHeadings"], json::parse(R"(["Ban filter", "Request filter"])")) << output;
  EXPECT_EQ(page["filterWords"], kFilterWords) << output;
  EXPECT_EQ(page["criteria"], json::parse(std::string(R"([
      {"name": "Ban filter of recipient 1 of Access of )") + service_ + R"(",
       "rows": [["HTTP URL", "contains", "/banned"], ["Server name", "ends with", ".example.com"]]},
      {"name": "Request filter 1 of recipient 1 of Access of )" + service_ + R"(",
       "rows": [["HTTP Method", "equals", "GET"]]}])"))
      << output;
  EXPECT_EQ(page["formName"], "Locations of recipient 1 of Access of " + service_) << output;
  ASSERT_FALSE(page["wordsPreview"].empty()) << output;
  EXPECT_NE(page["wordsPreview"][0].get<std::string>().find("Everyone on 192.168.77.*"),
            std::string::npos)
      << output;
  EXPECT_EQ(page["wordsSaved"], page["wordsPreview"]) << output;
  EXPECT_EQ(page["wordsUndone"], page["wordsBefore"]) << output;

  const json places = BodyOf(Call(owner, "GET", "/api/locations"));
  json locationWords = json::array(), assumptionWords = json::array();
  for (const json& one : places["Locations"]) locationWords.push_back(one["Sentence"]);
  for (const json& one : places["Assumptions"]) assumptionWords.push_back(one["Sentence"]);
  EXPECT_EQ(page["locationWords"], locationWords) << output;
  EXPECT_EQ(page["assumptionWords"], assumptionWords) << output;
  EXPECT_EQ(page["locationWords"],
            json::array({"Machines on 10.1.2.* are taken to be the user Administrator."}))
      << output;
}

namespace {

// The web console beside an engine whose clock is set for the test: the engine, this process
// (its web console computes the calendar) and the browser all take the time zone TZ, chosen
// with an offset to the second so that the local time 08:00:00 comes kLeadSeconds after the
// engine starts. The engine's scheduler runs on its own local clock, so an event at 08:00 runs
// then; its log "Logs/Scheduler.<date>.log" is in the home beside the web console.
class WebSchedulerTest : public WebConsoleTest {
 protected:
  static constexpr long kLeadSeconds = 60;

  void SetUp() override {
    ConsoleEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    hadTz_ = std::getenv("TZ") != nullptr;
    // local = UTC + east; POSIX writes the offset west of Greenwich ("KVT-01:02:03" is east).
    const long now = static_cast<long>(std::time(nullptr)) + kLeadSeconds;
    long east = ((8 * 3600 - now % 86400) % 86400 + 86400) % 86400;
    if (east > 12 * 3600) east -= 86400;
    const long west = -east;
    const long size = west < 0 ? -west : west;
    char tz[32];
    std::snprintf(tz, sizeof tz, "KVT%c%02ld:%02ld:%02ld", west < 0 ? '-' : '+', size / 3600,
                  size / 60 % 60, size % 60);
    setenv("TZ", tz, 1);
    StartEngine();
  }
  void TearDown() override {
    WebConsoleTest::TearDown();
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
  }

  std::string oldTz_;
  bool hadTz_ = false;
};

// The scheduler page in a real browser: an event added in the page at 08:00 every day runs when
// the engine's clock reaches 08:00, and the page's log shows "Event processed"; edited from the
// page it runs at the new time, run now it is forced, deleted it is gone from the engine. A
// bad time gets the server's words in the dialog. Screenshots in <build>/screens/ops-scheduler*.
TEST_F(WebSchedulerTest, EventAddedInThePageRunsOnTheEnginesClock) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no chromium or playwright-core (npm ci in console/web/ui)";
  StartWebWithPages();
  Browser owner = Owner();
  const COleDateTime local = GetCurrentLocalTime();
  ASSERT_LT(local.GetHour() * 3600 + local.GetMinute() * 60 + local.GetSecond(), 8 * 3600)
      << "the engine's clock is past 08:00 already: " << local.Format("%H:%M:%S");
  std::string output;
  json page;
  ASSERT_NO_FATAL_FAILURE(RunPageScript("ops_scheduler_page.mjs", {"08:00"}, "ops-scheduler.png",
                                        page, output));
  EXPECT_EQ(page["focusedAtOpen"], "Description") << output;
  EXPECT_EQ(page["badTimeWords"],
            "Bad value for \"AtTime\" \"\": a recurring event runs at a time of day, HH:MM")
      << output;
  EXPECT_EQ(page["added"]["when"], "Every day at 08:00") << output;
  EXPECT_EQ(page["calendarToday"], json::array({"08:00 Morning roll-over"})) << output;
  EXPECT_EQ(page["edited"], json::parse(R"({"when": "Every day at 20:30", "rows": 1})")) << output;
  EXPECT_EQ(page["forced"], true) << output;
  EXPECT_EQ(page["deleted"], true) << output;
  EXPECT_NE(page["advancedWords"].get<std::string>().find("DHCP on:"), std::string::npos) << output;
  // The engine holds no event any more, and its log has the run at 08:00.
  const json scheduler = BodyOf(Call(owner, "GET", "/api/scheduler"));
  EXPECT_EQ(scheduler["events"], json::array()) << scheduler.dump();
  std::string log;
  ASSERT_TRUE(ReadFileContents(home_.File("Logs/Scheduler." + local.Format("%d%b%y") + ".log"), log));
  EXPECT_NE(log.find(" 08:00:"), std::string::npos) << log;
  EXPECT_NE(log.find("\tEvent processed: Morning roll-over\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tEvent forced: Evening roll-over\r\n"), std::string::npos) << log;
}

// The scheduler's calls: a bad event is refused with the key named and nothing is added; an
// event that is not there is 404 for each call; the scheduler's settings take no events; the
// history and advanced settings change and read back.
TEST_F(WebConsoleTest, SchedulerCallsRefuseBadEventsInWords) {
  StartWeb();
  Browser owner = Owner();
  const struct {
    json body;
    const char* words;
  } bad[] = {
      {{{"Description", "x"}}, "\"AtTime\" is missing"},
      {{{"AtTime", "8:00"}}, "bad value for \"AtTime\" \"8:00\": a recurring event runs at a time of day, HH:MM"},
      {{{"AtTime", " 8:00"}}, "bad value for \"AtTime\" \" 8:00\": a recurring event runs at a time of day, HH:MM"},
      {{{"AtTime", "24:00"}}, "bad value for \"AtTime\" \"24:00\": a recurring event runs at a time of day, HH:MM"},
      {{{"AtTime", "08:00"}, {"Every", 0}},
       "bad value for \"AtTime\" \"08:00\": a one-shot event runs at a date and time, YYYY-MM-DD HH:MM"},
      {{{"AtTime", "2026-02-30 08:00"}, {"Every", 0}},
       "bad value for \"AtTime\" \"2026-02-30 08:00\": a one-shot event runs at a date and time, YYYY-MM-DD HH:MM"},
      {{{"AtTime", "08:00"}, {"EveryWhat", 4}}, "bad value for \"EveryWhat\": 0 to 3"},
      {{{"AtTime", "08:00"}, {"DayOfWeek", 0}}, "bad value for \"DayOfWeek\": 1 to 7"},
      {{{"AtTime", "08:00"}, {"Enabled", "yes"}}, "\"Enabled\" must be a whole number"},
      {{{"AtTime", "08:00"}, {"Actions", {{{"EventAction", 16}}}}},
       "action 1: bad value for \"EventAction\": 0 to 15"},
      {{{"AtTime", "08:00"}, {"Actions", {{{"EventAction", 1}}}}},
       "action 1: \"Stop Service\" needs its Service"},
  };
  for (const auto& one : bad) {
    httplib::Result result = Call(owner, "POST", "/api/scheduler/events", one.body);
    EXPECT_EQ(Status(result), 400) << one.body.dump();
    EXPECT_EQ(BodyOf(result)["error"], one.words) << one.body.dump();
  }
  EXPECT_EQ(BodyOf(Call(owner, "GET", "/api/scheduler"))["events"], json::array());

  const json added = BodyOf(Call(owner, "POST", "/api/scheduler/events",
                                 {{"Description", "Purge"}, {"Every", 0},
                                  {"AtTime", "2027-01-05 03:15"},
                                  {"Actions", {{{"EventAction", 12}}}}}));
  ASSERT_TRUE(added.contains("event")) << added.dump();
  EXPECT_EQ(added["event"], json::parse(R"({"Key": "0000000001", "ID": 1, "Enabled": 1,
      "Description": "Purge", "Every": 0, "EveryWhat": 0, "DayOfMonth": 1, "DayOfWeek": 1,
      "AtTime": "2027-01-05 03:15", "When": "Once, on 2027-01-05 at 03:15",
      "Actions": [{"EventAction": 12, "Name": "Purge Cache", "EventData": "", "BOOLData": 0}]})"))
      << added.dump();
  for (const char* method : {"PUT", "DELETE"})
    EXPECT_EQ(Status(Call(owner, method, "/api/scheduler/events/7", {{"AtTime", "08:00"}})), 404);
  EXPECT_EQ(Status(Call(owner, "POST", "/api/scheduler/events/7/run")), 404);
  EXPECT_EQ(Status(Call(owner, "POST", "/api/scheduler/events/x/run")), 400);
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/scheduler", {{"settings", {{"Events", json::object()}}}})),
            400);
  const json logging = BodyOf(Call(owner, "PUT", "/api/scheduler", {{"settings", {{"LogOptions", 63}}}}));
  EXPECT_EQ(logging["settings"]["LogOptions"], 63) << logging.dump();
  EXPECT_EQ(logging["events"].size(), 1u) << logging.dump();
  const json calendar = BodyOf(Call(owner, "GET", "/api/schedule/calendar/2027-01-05/1"));
  EXPECT_EQ(calendar["Runs"][0]["At"], "2027-01-05 03:15") << calendar.dump();

  const json advanced = BodyOf(Call(owner, "PUT", "/api/advanced", {{"settings", {{"EnableDebugLogging", 1}}}}));
  EXPECT_EQ(advanced["settings"]["EnableDebugLogging"], 1) << advanced.dump();
  EXPECT_EQ(BodyOf(Call(owner, "GET", "/api/advanced"))["settings"]["EnableDebugLogging"], 1);
  EXPECT_EQ(Status(Call(owner, "PUT", "/api/advanced", {{"settings", {{"EnableWRP", 1}}}})), 400);
  const json history = BodyOf(Call(owner, "GET", "/api/history/settings"));
  EXPECT_TRUE(history["settings"].is_object()) << history.dump();
  EXPECT_EQ(Status(Call(owner, "DELETE", "/api/scheduler/events/1")), 200);
  EXPECT_EQ(BodyOf(Call(owner, "GET", "/api/scheduler"))["events"], json::array());
}

}  // namespace

namespace {

// The rights page's week grid in a real browser: a recipient of the Access right given office
// hours (Monday to Friday, 08:00 to 18:00) through the engine's console shows them on the
// grid, those hours on and every other hour of the week off; the grid is the next stop of
// the keyboard after the recipient's summary, named as the table, and each cell says its day,
// hour and state. Screenshots in <build>/screens/ops-rights-grid*.png.
TEST_F(WebConsoleTest, WeekGridShowsTheTimeWindowAsTheRuleSays) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no chromium or playwright-core (npm ci in console/web/ui)";
  StartWebWithPages();
  Browser owner = Owner();
  {
    CConsoleClient console;
    ASSERT_TRUE(console.Connect("127.0.0.1", consolePort_, "Administrator", kOwnerPassword).ok());
    ConsoleRights rights;
    ASSERT_TRUE(console.GetRights(rights).ok());
    // A second recipient: everyone in office hours, beside the first (everyone at all times),
    // so that nothing is refused by it.
    auto* recipient = new CRecipient;
    rights[0].Recipients.AddTail(recipient);
    recipient->SpecifyTime = TRUE;
    auto* hours = new CTimeSlice;
    hours->Every = TRUE;
    hours->EveryWhat = kEveryWeekday;
    hours->CheckTime = TRUE;
    hours->StartTime.SetTime(8, 0, 0);
    hours->EndTime.SetTime(18, 0, 0);
    recipient->TimeFilter.AddInclusion(hours);
    ASSERT_TRUE(console.ModifyRights(rights).ok());
  }
  std::string output;
  json page;
  ASSERT_NO_FATAL_FAILURE(RunPageScript("ops_rights_grid_page.mjs", {}, "ops-rights-grid.png", page,
                                        output));
  EXPECT_EQ(page["time"], "Mon-Fri 08:00-18:00") << output;
  EXPECT_EQ(page["focused"], json::parse(R"({"role": "region", "tag": "DIV",
      "name": "When recipient 2 of Access is allowed this week"})"))
      << output;
  EXPECT_EQ(page["rowNames"], json::parse(R"(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"])"))
      << output;
  // The window's last second (18:00:00) is no hour of use: 18:00 reads as not allowed.
  const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  json shading = json::array(), words = json::array();
  for (int day = 0; day < 7; ++day) {
    json shades = json::array(), cells = json::array();
    for (int hour = 0; hour < 24; ++hour) {
      const bool on = day < 5 && hour >= 8 && hour < 18;
      shades.push_back(on ? "on" : "off");
      cells.push_back(FormatString("%s %02d:00 %s", days[day], hour, on ? "allowed" : "not allowed"));
    }
    shading.push_back(shades);
    words.push_back(cells);
  }
  EXPECT_EQ(page["shading"], shading) << output;
  EXPECT_EQ(page["cellWords"], words) << output;
}

}  // namespace
