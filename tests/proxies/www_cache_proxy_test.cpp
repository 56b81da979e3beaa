// The WWW proxy with its disk cache, end to end over loopback: curl through the engine's WWW
// service to an nginx origin (or, for responses nginx does not make, the test's own origin). A
// miss stores the response and a later request is answered from the cache with the origin
// stopped, also after the index was closed and loaded again; the client's own
// If-Modified-Since gets the 304 of the cache; with 0 refresh days the origin is asked with an
// If-Modified-Since byte-identical to its own Last-Modified, and its 304 sends the cached copy;
// a copy whose file went is fetched again (and forgotten); the size limit; responses that must
// not be stored, stale ones among them; the client's condition with the cache switched off; two
// misses of one URL at once; and the service's right still refuses on a hit.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include "proxies/www_test_support.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "framework/service_test_support.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/www_cache.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/www_service.h"
#include "proxies/www/www_session.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

using namespace www_test;

std::atomic<int> g_cacheSessionsAlive{0};

class CCountedSession : public CWWWSession {
 public:
  explicit CCountedSession(SOCKET accepted) : CWWWSession(accepted) { ++g_cacheSessionsAlive; }
  ~CCountedSession() override { --g_cacheSessionsAlive; }
};

class CCountedService : public CWWWService {
 public:
  CSession* CreateSession(SOCKET handle) override { return new CCountedSession(handle); }
};

// The Last-Modified of the origin's files: Wed, 21 Oct 2015 07:28:00 GMT.
constexpr time_t kFileTime = 1445412480;
constexpr char kFileDate[] = "Wed, 21 Oct 2015 07:28:00 GMT";

// nginx on a free loopback port serving a folder, one process, with an access log line per
// request: the request line, the If-Modified-Since it got and the Last-Modified it sent.
class NginxOrigin {
 public:
  explicit NginxOrigin(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_ + "/www");
    std::filesystem::create_directories(folder_ + "/tmp");
    port_ = FreeLoopbackPort();
    WriteWholeFile(folder_ + "/nginx.conf",
                   std::string(::getuid() == 0 ? "user root;\n" : "") +
                       "daemon off;\nmaster_process off;\npid " + folder_ + "/nginx.pid;\n"
                       "error_log " + folder_ + "/error.log warn;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n"
                       "  log_format ims '$request|$http_if_modified_since|$sent_http_last_modified';\n"
                       "  access_log " + folder_ + "/access.log ims;\n"
                       "  types { text/html html; application/octet-stream bin; }\n"
                       "  client_body_temp_path " + folder_ + "/tmp/body;\n"
                       "  proxy_temp_path " + folder_ + "/tmp/proxy;\n"
                       "  fastcgi_temp_path " + folder_ + "/tmp/fastcgi;\n"
                       "  uwsgi_temp_path " + folder_ + "/tmp/uwsgi;\n"
                       "  scgi_temp_path " + folder_ + "/tmp/scgi;\n"
                       "  server { listen 127.0.0.1:" + std::to_string(port_) +
                       "; root " + folder_ + "/www; }\n"
                       "}\n");
  }
  ~NginxOrigin() { Stop(); }

  bool installed() const { return ::access(kProgram, X_OK) == 0; }
  // A file of the site, with the fixed modification time.
  void Put(const std::string& name, const std::string& body) {
    const std::string path = folder_ + "/www/" + name;
    WriteWholeFile(path, body);
    utimbuf times{kFileTime, kFileTime};
    ::utime(path.c_str(), &times);
  }
  bool Start() {
    child_ = StartChild({kProgram, "-c", folder_ + "/nginx.conf", "-p", folder_});
    if (child_.pid < 0) return false;
    for (int i = 0; i < 200; ++i) {
      const int fd = ConnectToLoopback(port_, 1);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      ::usleep(20000);
    }
    return false;
  }
  void Stop() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGTERM);
    FinishChild(&child_, nullptr, 5000);
    child_.pid = -1;
  }
  unsigned port() const { return port_; }
  // The access log's lines: request|If-Modified-Since|Last-Modified ("-" for none).
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    const std::string text = ReadWholeFile(folder_ + "/access.log");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // The log once it has at least `count` lines (nginx writes a line after its response has
  // gone), or as it stands after the wait.
  std::vector<std::string> LogOfAtLeast(size_t count) const {
    WaitUntil([&] { return Log().size() >= count; }, kWaitMs);
    return Log();
  }

 private:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  std::string folder_;
  unsigned port_ = 0;
  ChildProcess child_;
};

class WWWCacheProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    CWWWCache& cache = Cache();
    cache.CloseIndex();
    cache.CacheDirectory = home_.File("cache");
    cache.CacheOptions = CACHEOPT_STORE | CACHEOPT_SERVE;
    cache.SpecifyWhatToCache = 0;
    cache.LimitCacheSize = 1;
    cache.MaxSize = 50;
    cache.AutoPurge = 1;
    cache.DaysBeforeCheckVolatile = 2;
    cache.DaysBeforeCheckNonVolatile = 60;
    cache.LoadIndex();
  }
  void TearDown() override {
    for (auto& service : services_) service->Stop();
    EXPECT_TRUE(WaitUntil([] { return g_cacheSessionsAlive == 0; }, kWaitMs));
    if (HasFailure())
      for (auto& service : services_)
        for (const std::string& line : LogBodies(*service)) ADD_FAILURE() << "log: " << line;
    Cache().CloseIndex();
    Cache().CacheOptions = 0;  // the other tests of the binary run without a cache
    Engine().Accounts().DeleteAll();
  }

  static CWWWCache& Cache() { return Engine().Cache(); }

  // A WWW service on an ephemeral loopback port whose right admits everyone (or, with
  // admit false, no one); its proxy URL.
  std::string Launch(bool admit = true) {
    auto service = std::make_unique<CCountedService>();
    service->SetName("WWW Proxy server");
    service->BindingOption = kBindSpecific;
    service->SpecificBinding = "127.0.0.1";
    service->PortNumber = 0;
    service->ConnectMethod = kConnectDirect;
    service->OpenLogFile();
    if (admit) service->AccessRight.AddRecipient(new CRecipient());
    service->Launch();
    EXPECT_EQ(kServiceStarted, service->RunState);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(service->PortNumber);
    services_.push_back(std::move(service));
    return proxy;
  }

  // curl through the proxy: the response header block(s) and, in *body, the body.
  std::string Curl(const std::string& proxy, const std::string& url,
                   std::vector<std::string> extra = {}, std::string* body = nullptr) {
    const std::string bodyFile = home_.File("body" + std::to_string(++curls_));
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--max-time", "20", "-D", "-",
                                     "-o",   bodyFile, "-x", proxy};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    std::string output;
    EXPECT_EQ(0, RunTool(argv, home_.path(), &output)) << output;
    // The session commits its entry after the client has the whole answer.
    EXPECT_TRUE(WaitUntil([] { return g_cacheSessionsAlive == 0; }, kWaitMs));
    if (body != nullptr) *body = ReadWholeFile(bodyFile);
    return output;
  }

  std::vector<std::string> ObjectFiles() {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(Cache().CacheDirectory))
      if (item.path().extension() == ".kvc") names.push_back(item.path().filename());
    return names;
  }

  TestHome home_;
  std::vector<std::unique_ptr<CCountedService>> services_;
  int curls_ = 0;
};

std::string Key(unsigned port, const std::string& path) {
  return "127.0.0.1:" + std::to_string(port) + path;
}

TEST_F(WWWCacheProxyTest, AMissIsStoredAndServedFromTheCacheWithTheOriginStoppedAfterARestart) {
  NginxOrigin origin(home_.File("nginx"));
  if (!origin.installed()) GTEST_SKIP() << "nginx is not installed";
  const std::string page(3000, 'p');
  origin.Put("page.html", page);
  ASSERT_TRUE(origin.Start());
  const std::string proxy = Launch();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page.html";

  std::string body;
  const std::string first = Curl(proxy, url, {}, &body);
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(first)) << first;
  EXPECT_EQ(page, body);
  CWWWCache::EntryPtr entry = Cache().Lookup(Key(origin.port(), "/page.html"));
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(static_cast<DWORD>(kFileTime), entry->LastModified);
  EXPECT_EQ("text/html", entry->ContentType);
  EXPECT_EQ(page.size(), entry->Size);
  EXPECT_EQ(page, ReadWholeFile(Cache().ObjectPath(entry->FileName)));

  origin.Stop();
  Cache().CloseIndex();
  Cache().LoadIndex();
  const std::string hit = Curl(proxy, url, {}, &body);
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(hit)) << hit;
  EXPECT_EQ(std::vector<std::string>{kFileDate}, HeaderValues(HeadOf(hit), "Last-Modified"));
  EXPECT_EQ(std::vector<std::string>{"text/html"}, HeaderValues(HeadOf(hit), "Content-Type"));
  EXPECT_EQ(page, body);
  EXPECT_EQ(1u, Cache().Lookup(Key(origin.port(), "/page.html"))->Hits);

  // The client's own copy of that date is good: the cache says so itself.
  const std::string notModified = Curl(proxy, url, {"-z", kFileDate});
  EXPECT_EQ("HTTP/1.0 304 Use cached copy", FirstLine(notModified)) << notModified;
  EXPECT_EQ(1u, origin.Log().size());
}

TEST_F(WWWCacheProxyTest, WithZeroRefreshDaysTheOriginIsAskedWithItsOwnDate) {
  NginxOrigin origin(home_.File("nginx"));
  if (!origin.installed()) GTEST_SKIP() << "nginx is not installed";
  const std::string page(1024, 'q');
  origin.Put("page.html", page);
  ASSERT_TRUE(origin.Start());
  Cache().DaysBeforeCheckVolatile = 0;
  const std::string proxy = Launch();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page.html";

  std::string body;
  Curl(proxy, url);
  const std::string revalidated = Curl(proxy, url, {}, &body);
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(revalidated)) << revalidated;
  EXPECT_EQ(page, body);
  std::vector<std::string> log = origin.LogOfAtLeast(2);
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("GET /page.html HTTP/1.0|-|" + std::string(kFileDate), log[0]);
  EXPECT_EQ("GET /page.html HTTP/1.0|" + std::string(kFileDate) + "|" + kFileDate, log[1]);

  // The cached copy's file deleted by hand: the server's 304 cannot be answered from it, so
  // the page is fetched again without the condition.
  std::filesystem::remove(Cache().ObjectPath(Cache().Lookup(Key(origin.port(), "/page.html"))->FileName));
  const std::string again = Curl(proxy, url, {}, &body);
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(again)) << again;
  EXPECT_EQ(page, body);
  log = origin.LogOfAtLeast(4);
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ("GET /page.html HTTP/1.0|-|" + std::string(kFileDate), log[3]);
}

TEST_F(WWWCacheProxyTest, AResponseOverTheSizeLimitIsRelayedButNotKeptAndStoringStops) {
  NginxOrigin origin(home_.File("nginx"));
  if (!origin.installed()) GTEST_SKIP() << "nginx is not installed";
  std::string big(2 * 1048576, '\0');
  BodyStream().Fill(reinterpret_cast<unsigned char*>(big.data()), big.size());
  origin.Put("big.bin", big);
  origin.Put("small.bin", "small");
  ASSERT_TRUE(origin.Start());
  Cache().MaxSize = 1;
  Cache().AutoPurge = 0;
  const std::string proxy = Launch();
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());

  std::string body;
  Curl(proxy, base + "/small.bin");
  Curl(proxy, base + "/big.bin", {}, &body);
  EXPECT_EQ(big, body);
  EXPECT_FALSE(Cache().IsCached(Key(origin.port(), "/big.bin")));
  EXPECT_TRUE(Cache().IsCached(Key(origin.port(), "/small.bin")));
  EXPECT_EQ(1u, ObjectFiles().size());
  EXPECT_EQ(CACHEOPT_SERVE, Cache().CacheOptions.load());
}

TEST_F(WWWCacheProxyTest, ARequestThatTheRightRefusesIsRefusedOnAHitToo) {
  NginxOrigin origin(home_.File("nginx"));
  if (!origin.installed()) GTEST_SKIP() << "nginx is not installed";
  origin.Put("page.html", "secret page");
  ASSERT_TRUE(origin.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page.html";
  Curl(Launch(), url);
  ASSERT_TRUE(Cache().IsCached(Key(origin.port(), "/page.html")));
  std::string body;
  const std::string refused = Curl(Launch(false), url, {}, &body);
  EXPECT_EQ(std::string::npos, body.find("secret page"));
  EXPECT_NE(std::string::npos, body.find("Access Denied")) << refused << body;
}

TEST_F(WWWCacheProxyTest, ResponsesAHitCannotReplayAreNotStored) {
  struct Case {
    const char* name;
    const char* response;
    const char* path;
  };
  const Case cases[] = {
      {"private", "HTTP/1.0 200 OK\r\nCache-Control: private\r\nContent-Length: 2\r\n\r\nok", "/a"},
      {"no-store", "HTTP/1.0 200 OK\r\nCache-Control: no-store\r\nContent-Length: 2\r\n\r\nok", "/a"},
      {"encoded", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok", "/a"},
      {"short body", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly this", "/a"},
      {"cookie", "HTTP/1.0 200 OK\r\nSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\nok", "/a"},
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "/a"},
      {"query", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "/a?x=1"},
  };
  const std::string proxy = Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackOrigin origin(c.response);
    ASSERT_TRUE(origin.ok());
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--max-time", "10", "-o", "/dev/null",
                                     "-x", proxy,
                                     "http://127.0.0.1:" + std::to_string(origin.port()) + c.path};
    std::string output;
    RunTool(argv, home_.path(), &output);
    EXPECT_TRUE(WaitUntil([] { return g_cacheSessionsAlive == 0; }, kWaitMs));
    EXPECT_EQ(0u, Cache().GetCount());
    EXPECT_TRUE(ObjectFiles().empty());
  }
  // The same answer without what kept it out is stored.
  LoopbackOrigin plain("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Curl(proxy, "http://127.0.0.1:" + std::to_string(plain.port()) + "/a");
  EXPECT_EQ(1u, Cache().GetCount());
}

TEST_F(WWWCacheProxyTest, AnObjectFileCutShortOrGrownIsNeverServed) {
  LoopbackOrigin origin("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world");
  ASSERT_TRUE(origin.ok());
  const std::string proxy = Launch();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/cut";
  Curl(proxy, url);
  int fetches = 1;
  // As a crash part-way through writing a file would leave it; and a file longer than its
  // entry, of which the entry's length would be a wrong body too.
  for (const char* onDisk : {"hello", "hello world, and more"}) {
    CWWWCache::EntryPtr entry = Cache().Lookup(Key(origin.port(), "/cut"));
    ASSERT_NE(nullptr, entry);
    WriteWholeFile(Cache().ObjectPath(entry->FileName), onDisk);
    std::string body;
    const std::string again = Curl(proxy, url, {}, &body);
    EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(again)) << onDisk << "\n" << again;
    EXPECT_EQ("hello world", body) << onDisk;
    EXPECT_EQ(++fetches, origin.connections()) << onDisk;
  }
}

TEST_F(WWWCacheProxyTest, TwoMissesOfOneURLAtOnceLeaveOneEntryAndOneFile) {
  LoopbackOrigin origin([](int fd, const RecordedRequest&) {
    ::usleep(300000);  // both requests are under way before either answer ends
    SendText(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  });
  ASSERT_TRUE(origin.ok());
  const std::string proxy = Launch();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/same";
  std::vector<ChildProcess> clients;
  for (int i = 0; i < 2; ++i)
    clients.push_back(StartTool({"curl", "-q", "-sS", "--max-time", "10", "-o", "/dev/null",
                                 "-x", proxy, url},
                                home_.path()));
  for (ChildProcess& client : clients) EXPECT_EQ(0, FinishChild(&client, nullptr));
  EXPECT_TRUE(WaitUntil([] { return g_cacheSessionsAlive == 0; }, kWaitMs));
  EXPECT_EQ(1u, Cache().GetCount());
  EXPECT_EQ(1u, ObjectFiles().size());
  EXPECT_EQ(5.0, Cache().TotalBytes());
}

// A response that is stale when it arrives is relayed but not stored: the next request asks
// the origin again (instead of getting the stored copy for up to 60 days).
TEST_F(WWWCacheProxyTest, AResponseStaleOnArrivalAsksTheOriginEveryTime) {
  struct Case {
    const char* what;
    const char* headers;
    int connections;  // the origin's, for two requests
  };
  const Case cases[] = {
      {"Expires equal to Date",
       "Date: Wed, 21 Oct 2015 07:28:00 GMT\r\nExpires: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 2},
      {"Expires before Date",
       "Date: Wed, 21 Oct 2015 07:28:00 GMT\r\nExpires: Tue, 20 Oct 2015 07:28:00 GMT\r\n", 2},
      {"Expires: 0", "Expires: 0\r\n", 2},
      {"Expires in the past", "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 2},
      {"max-age=0", "Cache-Control: max-age=0\r\n", 2},
      {"s-maxage=0", "Cache-Control: public, s-maxage=0\r\n", 2},
      // Fresh ones are still stored and served.
      {"Expires in the future", "Expires: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 1},
      {"a positive max-age", "Cache-Control: max-age=3600\r\n", 1},
  };
  const std::string proxy = Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackOrigin origin(std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n") +
                          c.headers + "Content-Length: 5\r\n\r\nfresh");
    ASSERT_TRUE(origin.ok());
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/s";
    for (int i = 0; i < 2; ++i) {
      std::string body;
      Curl(proxy, url, {}, &body);
      EXPECT_EQ("fresh", body);
    }
    EXPECT_EQ(c.connections, origin.connections());
    EXPECT_EQ(c.connections == 1, Cache().IsCached(Key(origin.port(), "/s")));
    EXPECT_EQ(c.connections == 1 ? 1u : 0u, ObjectFiles().size());
    Cache().RemoveURL(Key(origin.port(), "/s"));
  }
}

// The client's own If-Modified-Since that its server answers with a 304: one answer whether
// the cache is switched off, on without a copy, or only serving.
TEST_F(WWWCacheProxyTest, TheServersNotModifiedReachesTheClientAsOneAnswerWhateverTheOptions) {
  NginxOrigin origin(home_.File("nginx"));
  if (!origin.installed()) GTEST_SKIP() << "nginx is not installed";
  origin.Put("page.html", "page");
  ASSERT_TRUE(origin.Start());
  const std::string proxy = Launch();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page.html";
  for (DWORD options : {0u, CACHEOPT_STORE | CACHEOPT_SERVE, CACHEOPT_SERVE, CACHEOPT_STORE}) {
    SCOPED_TRACE(options);
    Cache().CacheOptions = options;
    std::string body;
    const std::string reply = Curl(proxy, url, {"-z", kFileDate}, &body);
    EXPECT_EQ("HTTP/1.0 304 Use cached copy", FirstLine(reply)) << reply;
    EXPECT_EQ("", body);
  }
  EXPECT_EQ(4u, origin.LogOfAtLeast(4).size());
  EXPECT_EQ(0u, Cache().GetCount());
}

// A copy whose object file went is forgotten when it is found missing, also when the answer
// fetched in its place may not be stored: later requests do not keep looking for the file.
TEST_F(WWWCacheProxyTest, ACopyFoundWithoutItsFileIsForgotten) {
  std::atomic<int> answers{0};
  LoopbackOrigin origin([&](int fd, const RecordedRequest&) {
    const bool first = answers++ == 0;
    SendText(fd, std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n") +
                     (first ? "" : "Cache-Control: no-store\r\n") +
                     "Content-Length: 4\r\n\r\npage");
  });
  ASSERT_TRUE(origin.ok());
  const std::string proxy = Launch();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/p";
  Curl(proxy, url);
  CWWWCache::EntryPtr entry = Cache().Lookup(Key(origin.port(), "/p"));
  ASSERT_NE(nullptr, entry);
  std::filesystem::remove(Cache().ObjectPath(entry->FileName));
  std::string body;
  const std::string again = Curl(proxy, url, {}, &body);
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(again)) << again;
  EXPECT_EQ("page", body);
  EXPECT_EQ(2, origin.connections());
  EXPECT_FALSE(Cache().IsCached(Key(origin.port(), "/p")));
  EXPECT_EQ(0.0, Cache().TotalBytes());
}

}  // namespace
