// The engine's own web server end to end with curl over loopback: the traversal table (".."
// as it stands and encoded, a NUL, back slashes, symbolic links out of the folder, names
// beside the program that are not internal resources), files with the MIME types of
// "MimeTypes", default files, folder listings with escaped names, 304s and HEADs; and the
// path rules and a CGI program's environment as value functions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxies/line_proxy_test_support.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "engine/registry_helpers.h"
#include "framework/service_test_support.h"
#include "platform/home_for_tests.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/cgi_environment.h"
#include "proxies/www/local_path.h"
#include "proxies/www/www_service.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

using namespace www_test;

// The installed data folder is `path` while it lives.
struct ScopedDataFolder {
  // Setting the folder in the constructor and clearing it in the destructor ties the override to
  // the scope. A test that fails an ASSERT and returns early still leaves later tests with no
  // installed data folder.
  explicit ScopedDataFolder(const std::string& path) { SetInstalledDataFolderForTests(path); }
  ~ScopedDataFolder() { ClearInstalledDataFolderForTests(); }
};

// ---------------------------------------------------------------------------------------------
// The path rules on values

TEST(LocalPathTest, DecodingRefusesParentSegmentsAndNULsAsTheyStandAndDecoded) {
  // Each case pairs a raw resource with whether DecodeLocalPath accepts it and the name it must
  // yield. Every refused case expects the name to stay empty.
  struct Case {
    const char* resource;
    bool accepted;
    const char* name;
  } const cases[] = {
      {"/a/b.txt", true, "/a/b.txt"},
      {"/a%20b.txt", true, "/a b.txt"},
      {"/a\\b.txt", true, "/a/b.txt"},
      {"/..a/b..", true, "/..a/b.."},
      {"/../x", false, ""},
      {"/a/..", false, ""},
      {"..", false, ""},
      {"/%2e%2e/x", false, ""},
      {"/%2E%2e%2fx", false, ""},
      {"/a%5c..%5cx", false, ""},
      {"/a\\..\\x", false, ""},
      {"/x%00.txt", false, ""},
  };
  // "%20" decodes to a space and a back slash becomes a forward slash. ".." is refused only as a
  // whole segment, so "/..a/b.." passes while "/a/.." does not. The encoded forms "%2e%2e", "%2f"
  // and "%5c" are refused after decoding, the same as the plain ones.
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(c.accepted, DecodeLocalPath(c.resource, name)) << c.resource;
    EXPECT_EQ(c.name, name) << c.resource;
  }
  // The NUL needs an explicit length of 4. Built from a plain literal, the string would stop at
  // the NUL and the check would only see "/x".
  std::string name;
  EXPECT_FALSE(DecodeLocalPath(std::string("/x\0y", 4), name));
}

// Only a single ".gif" name directly under "Resources/" is accepted. The refused names cover a
// bare folder, an empty stem, a nested folder, a parent segment, another suffix, another folder, a
// back slash and a leading slash.
TEST(LocalPathTest, InternalResourcesAreOnlyTheIconsBesideTheProgram) {
  EXPECT_TRUE(IsInternalResourceName("Resources/Directory.gif"));
  EXPECT_TRUE(IsInternalResourceName("Resources/zip.gif"));
  for (const char* name : {"registry.db", "Resources/", "Resources/.gif", "Resources/a/b.gif",
                           "Resources/../registry.db.gif", "Resources/x.txt", "Java/Client.htm",
                           "Resources\\x.gif", "/Resources/x.gif"})
    EXPECT_FALSE(IsInternalResourceName(name)) << name;
}

// Exactly the request's variables and PATH, in their order: a header whose name is not a token,
// and any spelling of "Proxy" or "Proxy-Authorization", gives no variable; the first header of
// a name holds; CONTENT_TYPE and PATH_INFO are absent when the request has none.
TEST(CGIEnvironmentTest, OnlyTheRequestsVariablesAndPath) {
  // The facts describe one request. Headers are added in order so the expected list pins both
  // which ones pass and where their variables appear.
  CCGIRequestFacts facts;
  facts.queryString = "a=1";
  facts.method = "POST";
  facts.remoteAddress = "10.0.0.7";
  facts.serverName = "10.0.0.1";
  facts.serverPort = 8080;
  facts.serverProtocol = "HTTP/1.0";
  facts.scriptName = "/srv/cgi/p.sh";
  facts.searchPath = "/usr/bin:/bin";
  // The header list mixes a case-only duplicate of "User-Agent", names that are not tokens (a
  // space, parentheses, empty), and three "Proxy" spellings. Only "User-Agent" with its first
  // value and "Content-Length" should survive.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"User-Agent", "t/1"},
           {"user-agent", "second"},
           {"Bad Name", "x"},
           {"X(y)", "x"},
           {"", "x"},
           {"proxy", "http://evil.invalid/"},
           {"Proxy-Authorization", "Basic eDp5"},
           {"Proxy_Authorization", "Basic eDp5"},
           {"Content-Length", "2"}})
    facts.headers.Add(name, value);
  // PATH comes first, then the fixed request variables, then two entries per surviving header.
  // Each header name is upper-cased once with its hyphens kept and once with hyphens turned into
  // underscores, e.g. "User-Agent" gives HTTP_USER-AGENT and HTTP_USER_AGENT. CONTENT_TYPE is
  // absent because no Content-Type header was added.
  const std::vector<std::string> expected = {
      "PATH=/usr/bin:/bin",
      "QUERY_STRING=a=1",
      "REQUEST_METHOD=POST",
      "CONTENT_LENGTH=2",
      "REMOTE_ADDR=10.0.0.7",
      "SERVER_NAME=10.0.0.1",
      "SERVER_PORT=8080",
      "SERVER_PROTOCOL=HTTP/1.0",
      "SERVER_SOFTWARE=Pelmor Korvane Engine",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SCRIPT_NAME=/srv/cgi/p.sh",
      "HTTP_USER-AGENT=t/1",
      "HTTP_USER_AGENT=t/1",
      "HTTP_CONTENT-LENGTH=2",
      "HTTP_CONTENT_LENGTH=2",
  };
  // The whole vector is compared at once, so any extra variable or a change of order fails the
  // test.
  EXPECT_EQ(expected, BuildCGIEnvironment(facts));
  // PATH_INFO and PATH_TRANSLATED appear only once these fields are set. They are found by search,
  // so their position in the list is not pinned.
  facts.pathInfo = "x/y";
  facts.pathTranslated = "/srv/site/x/y";
  const std::vector<std::string> withPath = BuildCGIEnvironment(facts);
  EXPECT_NE(withPath.end(), std::find(withPath.begin(), withPath.end(), "PATH_INFO=x/y"));
  EXPECT_NE(withPath.end(),
            std::find(withPath.begin(), withPath.end(), "PATH_TRANSLATED=/srv/site/x/y"));
}

// ---------------------------------------------------------------------------------------------
// End to end

class LocalWebServerTest : public line_proxy_test::LineProxyTest<CWWWService> {
 protected:
  // The root "site" holds a folder "sub" with a default file and a folder "empty" without one,
  // whose names need escaping. Beside the root sits "outside" with a secret file. Three symbolic
  // links are made: two leading out of the root and one staying inside it. The home's "Resources"
  // folder holds the Default.gif that internal icon paths serve.
  void SetUp() override {
    LineProxyTest::SetUp();
    root_ = home_.File("site");
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((root_ + "/sub").c_str(), 0755);
    ::mkdir((root_ + "/empty").c_str(), 0755);
    ::mkdir(home_.File("outside").c_str(), 0755);
    WriteWholeFile(home_.File("outside/secret.txt"), "secret");
    WriteWholeFile(root_ + "/hello.txt", "hello");
    WriteWholeFile(root_ + "/page.xyz", "xyz");
    WriteWholeFile(root_ + "/sub/index.html", "<p>index</p>");
    WriteWholeFile(root_ + "/empty/<b>&\".txt", "odd");
    WriteWholeFile(root_ + "/empty/two words.txt", "two");
    ::mkdir((root_ + "/empty/folder").c_str(), 0755);
    ::symlink(home_.File("outside").c_str(), (root_ + "/link-out").c_str());
    ::symlink(home_.File("outside/secret.txt").c_str(), (root_ + "/secret-link.txt").c_str());
    ::symlink((root_ + "/hello.txt").c_str(), (root_ + "/inside-link.txt").c_str());
    ::mkdir(home_.File("Resources").c_str(), 0755);
    WriteWholeFile(home_.File("Resources/Default.gif"), "GIF89a-default");
    service_.SetName("Local Web Server");
    service_.NonProxyRequestAction = 3;
    service_.ServerRoot = root_;
    service_.UseLoadingDefaults();
  }
  // base_ is built from the port the launch bound. Curl uses base_, so Launch must run before any
  // request.
  void Launch() {
    ASSERT_NO_FATAL_FAILURE(LineProxyTest::Launch());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  // Launches again after the settings changed.
  void Relaunch() {
    // Stopping and launching the same service lets settings changed on service_ after the first
    // launch take effect.
    service_.Stop();
    service_.Launch();
    ASSERT_EQ(kServiceStarted, service_.RunState);
    port_ = port_;
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  // curl at the server: headers and body in the output.
  std::string Curl(const std::string& path, std::vector<std::string> extra = {}) {
    // "-q" skips any curl config file and "-sS" hides progress but keeps errors. "-i" puts the
    // response header in the output so FirstLine and HeaderValues can read it. "--path-as-is"
    // stops curl from collapsing "/../" itself, which the traversal cases depend on.
    std::vector<std::string> argv = {"curl", "-q", "-sS", "-i", "--max-time", "10",
                                     "--path-as-is"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_ + path);
    std::string output;
    // The tool's exit status is ignored. A failed request shows up as output that the checks then
    // reject.
    RunTool(argv, home_.path(), &output);
    return output;
  }

  std::string root_;
  std::string base_;
};

// A request in proxy form that names this server, by its address or by another of its names,
// is answered by the local server at once: it neither loops nor goes unanswered.
TEST_F(LocalWebServerTest, AProxyFormRequestForThisServerIsServedUnderAnyOfItsNames) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost"}) {
    SCOPED_TRACE(host);
    // The request is written raw in proxy form, an absolute URI naming this server's own address
    // and port, as a proxy client would send it.
    const Reply reply = Exchange(port_, std::string("GET http://") + host + ":" +
                                            std::to_string(port_) + "/hello.txt HTTP/1.0\r\n\r\n");
    // A time-out here would mean the server passed the request on to itself or never answered it.
    EXPECT_NE(End::TimedOut, reply.end) << EndName(reply.end);
    EXPECT_EQ(0u, reply.bytes.find("HTTP/1.0 200 Document Follows\r\n")) << Visible(reply.bytes);
    EXPECT_NE(std::string::npos, reply.bytes.find("\r\n\r\nhello")) << Visible(reply.bytes);
  }
}

TEST_F(LocalWebServerTest, PathsThatLeaveTheFolderAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  // The statuses fall into two groups. 401 comes for paths the decoder refuses: a "..", plain or
  // encoded, or a NUL, including after "/korvane-internal/". 403 comes for paths that decode but
  // lead out of the root through a symbolic link, or that name a file beside the program that is
  // not an icon.
  struct Case {
    const char* path;
    const char* status;
  } const cases[] = {
      {"/../outside/secret.txt", "HTTP/1.0 401 Request denied"},
      {"/sub/../../outside/secret.txt", "HTTP/1.0 401 Request denied"},
      {"/%2e%2e/outside/secret.txt", "HTTP/1.0 401 Request denied"},
      {"/%2E%2E%2foutside/secret.txt", "HTTP/1.0 401 Request denied"},
      {"/..%5coutside%5csecret.txt", "HTTP/1.0 401 Request denied"},
      {"/hello.txt%00.html", "HTTP/1.0 401 Request denied"},
      {"/korvane-internal/../registry.db", "HTTP/1.0 401 Request denied"},
      {"/link-out/secret.txt", "HTTP/1.0 403 Access Denied"},
      {"/secret-link.txt", "HTTP/1.0 403 Access Denied"},
      {"/link-out/", "HTTP/1.0 403 Access Denied"},
      {"/korvane-internal/registry.db", "HTTP/1.0 403 Access Denied"},
      {"/korvane-internal/Java/Client.htm", "HTTP/1.0 403 Access Denied"},
      {"/inside-link.txt", "HTTP/1.0 200 Document Follows"},
      {"/korvane-internal/Resources/Default.gif", "HTTP/1.0 200 Document Follows"},
  };
  for (const Case& c : cases) {
    const std::string output = Curl(c.path);
    EXPECT_EQ(c.status, FirstLine(output)) << c.path << "\n" << Visible(output);
    // The whole output and the body are both searched, so the secret's text may not appear even in
    // a header or an error page.
    EXPECT_EQ(std::string::npos, output.find("secret\r\n")) << c.path;
    EXPECT_EQ(std::string::npos, BodyOf(output).find("secret")) << c.path;
  }
  // HEAD follows the same rules: nothing at all for a path out of the folder.
  for (const char* path : {"/link-out/secret.txt", "/secret-link.txt"}) {
    // A HEAD for a path out of the folder gets no bytes at all: the connection closes without a
    // status line.
    const Reply reply =
        Exchange(port_, std::string("HEAD ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ("", reply.bytes) << path;
  }
  // The internal icon path is served from the home's Resources folder, so the body is the
  // fixture's Default.gif text.
  EXPECT_EQ("GIF89a-default",
            BodyOf(Curl("/korvane-internal/Resources/Default.gif")));
}

TEST_F(LocalWebServerTest, FilesCarryTheirTypesSizesAndDatesAndA304WhenUnchanged) {
  // "xyz" is given a type in the "MimeTypes" registry key before launch. page.xyz must then carry
  // "application/x-test", showing the registry table is used.
  ASSERT_TRUE(RegSetString("MimeTypes", "xyz", "application/x-test"));
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string output = Curl("/hello.txt");
  const std::string head = HeadOf(output);
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(output)) << Visible(output);
  EXPECT_EQ(std::vector<std::string>{"text/plain"}, HeaderValues(head, "Content-Type"));
  // 5 is the length of "hello".
  EXPECT_EQ(std::vector<std::string>{"5"}, HeaderValues(head, "Content-Length"));
  EXPECT_EQ(std::vector<std::string>{"Korvane Engine"}, HeaderValues(head, "Server"));
  EXPECT_EQ("hello", BodyOf(output));
  EXPECT_EQ(std::vector<std::string>{"application/x-test"},
            HeaderValues(HeadOf(Curl("/page.xyz")), "Content-Type"));

  const std::vector<std::string> modified = HeaderValues(head, "Last-Modified");
  ASSERT_EQ(1u, modified.size());
  const std::string unchanged = Curl("/hello.txt", {"-H", "If-Modified-Since: " + modified[0]});
  EXPECT_EQ("HTTP/1.0 304 Use cached copy", FirstLine(unchanged)) << Visible(unchanged);
  EXPECT_EQ("", BodyOf(unchanged));
  const std::string fresh = Curl("/hello.txt", {"-H", "If-Modified-Since: " + modified[0], "-H",
                                                "Pragma: no-cache"});
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(fresh));
  EXPECT_EQ("hello", BodyOf(fresh));
  const std::string other =
      Curl("/hello.txt", {"-H", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(other));

  // HEAD: the header of the GET; a missing file gets nothing.
  const std::string headOnly = Curl("/hello.txt", {"-I"});
  // A HEAD's status line reads "200 OK", unlike the GET's "200 Document Follows", but
  // Content-Length is the same 5.
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(headOnly)) << Visible(headOnly);
  EXPECT_EQ(std::vector<std::string>{"5"}, HeaderValues(HeadOf(headOnly), "Content-Length"));
  // A missing file gets no bytes under HEAD, while a GET for it gets 403 rather than 404.
  EXPECT_EQ("", Exchange(port_, "HEAD /missing.txt HTTP/1.0\r\n\r\n").bytes);
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl("/missing.txt")));
  // Any other method gets its page, the file untouched.
  const Reply deleted = Exchange(port_, "DELETE /hello.txt HTTP/1.0\r\n\r\n");
  // DELETE is answered with a 200 page saying the method is not supported. The file is read back
  // afterwards to show it still holds "hello".
  EXPECT_EQ("HTTP/1.0 200 Method not implemented", FirstLine(deleted.bytes))
      << Visible(deleted.bytes);
  EXPECT_NE(std::string::npos, deleted.bytes.find("This HTTP server does not support this method"));
  EXPECT_EQ("hello", ReadWholeFile(root_ + "/hello.txt"));
}

TEST_F(LocalWebServerTest, FoldersGiveTheirDefaultFileOrAListingWithFoldersFirst) {
  // Browsing is switched on before Launch.
  service_.AllowDirectoryBrowsing = TRUE;
  ASSERT_NO_FATAL_FAILURE(Launch());
  // Both forms, with and without the trailing slash, serve sub/index.html directly, with no
  // redirect between them.
  for (const char* path : {"/sub/", "/sub"}) {
    const std::string output = Curl(path);
    EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(output)) << path;
    EXPECT_EQ("<p>index</p>", BodyOf(output)) << path;
    EXPECT_EQ(std::vector<std::string>{"text/html"}, HeaderValues(HeadOf(output), "Content-Type"));
  }
  // "empty" has no default file, so with browsing on it gets a generated listing.
  const std::string listing = Curl("/empty/");
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(listing)) << Visible(listing);
  const std::string body = BodyOf(listing);
  EXPECT_NE(std::string::npos, body.find("<TITLE>Directory of /empty/</TITLE>")) << body;
  // Names are escaped as text and encoded in links; the folder comes before the files.
  EXPECT_NE(std::string::npos, body.find("<B>&lt;b&gt;&amp;&quot;.txt</B>")) << body;
  // The name <b>&".txt must show as entity-escaped text inside the bold tag and percent-encoded in
  // its HREF. The later check for "<b>&" proves the raw name never reaches the HTML.
  EXPECT_NE(std::string::npos, body.find("HREF=\"/empty/%3Cb%3E%26%22.txt\"")) << body;
  EXPECT_NE(std::string::npos, body.find("HREF=\"/empty/two%20words.txt\"")) << body;
  EXPECT_EQ(std::string::npos, body.find("<b>&")) << body;
  // The folder named "folder" must come before the file "two words.txt".
  EXPECT_LT(body.find("<B>folder</B>"), body.find("<B>two words.txt</B>")) << body;
  // The listing's icons point at the internal resource path, which the server then serves from
  // beside the program.
  EXPECT_NE(std::string::npos, body.find("/korvane-internal/Resources/Default.gif")) << body;
  EXPECT_NE(std::string::npos, body.find("</BODY></HTML>\r\n")) << body;
  // A link from the listing leads to its file.
  EXPECT_EQ("two", BodyOf(Curl("/empty/two%20words.txt")));
}

// An installed engine finds the icons its home lacks in the installed data folder; an icon of
// the home's own comes first, and nothing else of the data folder is served.
TEST_F(LocalWebServerTest, IconsTheHomeLacksComeFromTheInstalledDataFolder) {
  // The override lasts the whole test. The data folder holds two icons and a Java page, while the
  // home holds only Default.gif.
  const ScopedDataFolder data(home_.File("share"));
  for (const char* folder : {"share", "share/Resources", "share/Java"})
    ::mkdir(home_.File(folder).c_str(), 0755);
  WriteWholeFile(home_.File("share/Resources/Directory.gif"), "GIF89a-installed-folder");
  WriteWholeFile(home_.File("share/Resources/Default.gif"), "GIF89a-installed-default");
  WriteWholeFile(home_.File("share/Java/Client.htm"), "<P>page");
  service_.AllowDirectoryBrowsing = TRUE;
  ASSERT_NO_FATAL_FAILURE(Launch());

  // Directory.gif comes from the data folder because the home lacks it. Default.gif comes from the
  // home, because the home's own copy comes first.
  EXPECT_EQ("GIF89a-installed-folder", BodyOf(Curl("/korvane-internal/Resources/Directory.gif")));
  EXPECT_EQ("GIF89a-default", BodyOf(Curl("/korvane-internal/Resources/Default.gif")));
  // Client.htm exists in the data folder but is still 403, since only gif names under Resources
  // count as internal. zip.gif is an allowed name but exists in neither folder, so it is 403 too.
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl("/korvane-internal/Java/Client.htm")));
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl("/korvane-internal/Resources/zip.gif")));
  const std::string body = BodyOf(Curl("/empty/"));
  EXPECT_NE(std::string::npos, body.find("/korvane-internal/Resources/Directory.gif")) << body;
}

TEST_F(LocalWebServerTest, WithoutBrowsingOrARootNothingIsListed) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  // Without browsing, a folder with no default file is refused with 403.
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl("/empty/")));
  service_.ServerRoot = "";  // the program's folder is never served
  service_.AllowDirectoryBrowsing = TRUE;
  // With an empty root and browsing on, "/", a file beside the program, and the root's file
  // reached through its folder name all give 403.
  ASSERT_NO_FATAL_FAILURE(Relaunch());
  for (const char* path : {"/", "/registry.db", "/site/hello.txt"})
    EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl(path))) << path;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// CGI programs

class CGITest : public LocalWebServerTest {
 protected:
  void SetUp() override {
    // The CGI folder lies beside the root, not inside it. The tests reach programs under
    // "/cgi-bin/" without setting CGILabel.
    LocalWebServerTest::SetUp();
    cgiRoot_ = home_.File("cgi");
    ::mkdir(cgiRoot_.c_str(), 0755);
    service_.EnableCGI = TRUE;
    service_.CGIRoot = cgiRoot_;
  }
  // Mode 0755 sets the execute bit. plain.txt is written without Program, so it stays unexecutable
  // and is refused.
  void Program(const std::string& name, const std::string& text) {
    const std::string path = cgiRoot_ + "/" + name;
    WriteWholeFile(path, text);
    ::chmod(path.c_str(), 0755);
  }
  std::string cgiRoot_;
};

// The program prints a CGI header, then every variable in its environment as sorted name=value
// lines, so the test sees exactly what the server passed.
constexpr char kEnvironmentProgram[] =
    "#!/usr/bin/python3\n"
    "import os, sys\n"
    "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
    "for k in sorted(os.environ): sys.stdout.write(k + '=' + os.environ[k] + '\\n')\n";

TEST_F(CGITest, TheProgramSeesOnlyTheRequestsCGIVariablesAndPath) {
  Program("env.py", kEnvironmentProgram);
  ASSERT_NO_FATAL_FAILURE(Launch());
  // "/x/y" after the program name becomes PATH_INFO. It is translated against the file root root_,
  // not the CGI folder. The client's "Proxy" header must not reach the program as HTTP_PROXY.
  const std::string output =
      Curl("/cgi-bin/env.py/x/y?a=1&b=2",
           {"-A", "tester/1", "-H", "Proxy: http://evil.invalid/", "-H", "X-Two: 2"});
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(output)) << Visible(output);
  // With a leading line feed added, each check can look for "\n" + line + "\n". A variable then
  // matches only as a whole line, never as the tail of another.
  const std::string body = "\n" + BodyOf(output);  // every line starts after a line feed
  for (const std::string& line :
       {std::string("QUERY_STRING=a=1&b=2"), std::string("REQUEST_METHOD=GET"),
        std::string("PATH_INFO=x/y"), std::string("PATH_TRANSLATED=") + root_ + "/x/y",
        std::string("SCRIPT_NAME=") + cgiRoot_ + "/env.py", std::string("REMOTE_ADDR=127.0.0.1"),
        std::string("SERVER_NAME=127.0.0.1"),
        "SERVER_PORT=" + std::to_string(port_), std::string("SERVER_PROTOCOL=HTTP/1.1"),
        std::string("GATEWAY_INTERFACE=CGI/1.1"), std::string("HTTP_USER-AGENT=tester/1"),
        std::string("HTTP_USER_AGENT=tester/1"), std::string("HTTP_X_TWO=2")})
    EXPECT_NE(std::string::npos, body.find("\n" + line + "\n")) << line << "\n" << body;
  // Nothing of the engine's own environment, and no proxy a client chose.
  for (const char* absent : {"\nHOME=", "\nHTTP_PROXY=", "\nHTTP_PROXY-", "\nCONTENT_LENGTH=",
                             "\nLC_ALL="})
    EXPECT_EQ(std::string::npos, body.find(absent)) << absent << "\n" << body;
  EXPECT_NE(std::string::npos, body.find("\nPATH=")) << body;
}

TEST_F(CGITest, ConcurrentRequestsEachSeeTheirOwnQueryString) {
  // The 0.3 second sleep keeps all eight programs running at once. If the query string were held
  // in state shared between requests, the bodies would clash.
  Program("q.sh",
          "#!/bin/sh\nsleep 0.3\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$QUERY_STRING\"\n");
  ASSERT_NO_FATAL_FAILURE(Launch());
  constexpr int kClients = 8;
  // The vector is sized before the threads start, so it never reallocates while each thread writes
  // only its own slot.
  std::vector<std::string> outputs(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { outputs[i] = Curl("/cgi-bin/q.sh?n=" + std::to_string(i)); });
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ("n=" + std::to_string(i), BodyOf(outputs[i])) << Visible(outputs[i]);
}

TEST_F(CGITest, AMebibytePostThroughCatKeepsItsChecksum) {
  Program("cat.sh", "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\nexec cat\n");
  ASSERT_NO_FATAL_FAILURE(Launch());
  // 1 << 20 is 1,048,576 bytes. cat echoes stdin, so the body received must match the upload byte
  // for byte.
  std::vector<unsigned char> body(1 << 20);
  BodyStream().Fill(body.data(), body.size());
  const std::string upload = home_.File("upload.bin");
  WriteWholeFile(upload, std::string(body.begin(), body.end()));
  const std::string received = home_.File("received.bin");
  std::string output;
  // Without "-i" only the body goes to the received file. Exit status 0 shows curl finished the
  // transfer.
  EXPECT_EQ(0, RunTool({"curl", "-q", "-sS", "--max-time", "20", "--data-binary", "@" + upload,
                        "-H", "Content-Type: application/octet-stream", "-o", received,
                        base_ + "/cgi-bin/cat.sh"},
                       home_.path(), &output))
      << output;
  // Comparing both the byte count and the checksum value catches both a short reply and altered
  // bytes.
  const Checksum sent = ChecksumOfFile(upload);
  const Checksum got = ChecksumOfFile(received);
  EXPECT_EQ(sent.Count(), got.Count());
  EXPECT_EQ(sent.Value(), got.Value());
}

TEST_F(CGITest, AClientThatGoesAwayEndsTheProgramAndItsGroup) {
  const std::string pidFile = home_.File("cgi.pid");
  // The script records its own id ($$) first, then ticks forever, so it never ends by itself.
  Program("tick.sh", "#!/bin/sh\necho $$ > " + pidFile +
                         "\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                         "while :; do echo tick; sleep 0.1; done\n");
  ASSERT_NO_FATAL_FAILURE(Launch());
  const int fd = ConnectToLoopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, "GET /cgi-bin/tick.sh HTTP/1.0\r\n\r\n"));
  char piece[256];
  // Receiving at least one byte shows the program has started before the client closes.
  ASSERT_GT(::recv(fd, piece, sizeof piece, 0), 0);
  ::close(fd);
  int pid = 0;
  // The id file may still be missing or empty when read. atoi then gives 0, so the wait repeats
  // until a positive id shows.
  ASSERT_TRUE(WaitUntil([&] { return (pid = std::atoi(ReadWholeFile(pidFile).c_str())) > 0; }, 5000));
  // Killed and reaped: the id is no longer there at all (not even as a zombie).
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 5000));
  // A negative id probes the whole process group, so the program's children must be gone too.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }, 5000))
      << "the program's group outlived it";
}

// A program that says nothing for a long time: its client's going away ends it at once, not at
// the session's time-out.
TEST_F(CGITest, AClientThatGoesAwayEndsASilentProgramAtOnce) {
  // A 120 second session time-out matches the script's sleep. A program ended only by the time-out
  // could never pass the 3 second waits below.
  service_.SessionTimeout = 120;
  constexpr int kClients = 3;
  std::vector<std::string> pidFiles;
  for (int i = 0; i < kClients; ++i) pidFiles.push_back(home_.File("silent" + std::to_string(i) + ".pid"));
  // QUERY_STRING carries the path of the id file, so each of the three programs records its id in
  // its own file.
  Program("silent.sh", "#!/bin/sh\necho $$ > \"$QUERY_STRING\"\nsleep 120\n");
  ASSERT_NO_FATAL_FAILURE(Launch());
  std::vector<int> pids;
  for (const std::string& pidFile : pidFiles) {
    const int fd = ConnectToLoopback(port_);
    ASSERT_GE(fd, 0);
    // The socket is closed only after the id is read, so the program is surely running when its
    // client goes.
    ASSERT_TRUE(SendText(fd, "GET /cgi-bin/silent.sh?" + pidFile + " HTTP/1.0\r\n\r\n"));
    int pid = 0;
    ASSERT_TRUE(WaitUntil([&] { return (pid = std::atoi(ReadWholeFile(pidFile).c_str())) > 0; }, 5000));
    pids.push_back(pid);
    ::close(fd);
  }
  for (int pid : pids) {
    EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 3000)) << pid;
    EXPECT_TRUE(WaitUntil([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }, 3000))
        << "the group of " << pid << " (its sleep) outlived it";
  }
}

// nph.sh begins with its own full status line, which becomes the reply's. status.sh's "Status:"
// header becomes the status line and is dropped from the headers. moved.sh gives only a Location
// and gets "302 Found".
TEST_F(CGITest, StatusLinesOfTheProgramAndItsFailures) {
  Program("nph.sh", "#!/bin/sh\nprintf 'HTTP/1.0 201 Made\\r\\nX-A: 1\\r\\n\\r\\nnph'\n");
  Program("status.sh", "#!/bin/sh\nprintf 'Status: 404 Not Here\\r\\nContent-Type: text/plain\\r\\n\\r\\nno'\n");
  Program("moved.sh", "#!/bin/sh\nprintf 'Location: /hello.txt\\r\\n\\r\\n'\n");
  WriteWholeFile(cgiRoot_ + "/plain.txt", "not a program");
  ASSERT_NO_FATAL_FAILURE(Launch());
  EXPECT_EQ("HTTP/1.0 201 Made", FirstLine(Curl("/cgi-bin/nph.sh")));
  const std::string status = Curl("/cgi-bin/status.sh");
  EXPECT_EQ("HTTP/1.0 404 Not Here", FirstLine(status)) << Visible(status);
  EXPECT_EQ("no", BodyOf(status));
  EXPECT_TRUE(HeaderValues(HeadOf(status), "Status").empty());
  EXPECT_EQ("HTTP/1.0 302 Found", FirstLine(Curl("/cgi-bin/moved.sh")));
  // A missing program, a file without the execute bit, and the label itself all give 403.
  for (const char* path : {"/cgi-bin/missing", "/cgi-bin/plain.txt", "/cgi-bin/"})
    EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl(path))) << path;
  // A ".." under the label is refused by the decoder with 401, the same as for file paths.
  EXPECT_EQ("HTTP/1.0 401 Request denied", FirstLine(Curl("/cgi-bin/../site/hello.txt")));
  // A POST outside the label closes without a reply.
  EXPECT_EQ("", Exchange(port_,
                         "POST /hello.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nab").bytes);
}

TEST_F(CGITest, WithCGIOffOrAnEmptyLabelNoProgramRuns) {
  Program("env.py", kEnvironmentProgram);
  service_.EnableCGI = FALSE;
  ASSERT_NO_FATAL_FAILURE(Launch());
  // With CGI off, a path under the label gets a 200 page explaining so, not a 403.
  const std::string off = Curl("/cgi-bin/env.py");
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(off));
  EXPECT_NE(std::string::npos, off.find("CGI is not enabled on this server"));
  service_.EnableCGI = TRUE;
  service_.CGILabel = "";
  // Relaunch applies the new settings: CGI on but an empty label.
  ASSERT_NO_FATAL_FAILURE(Relaunch());
  // Every path is then a file path: nothing named so below the root.
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl("/env.py")));
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(Curl("/cgi-bin/env.py")));
}

}  // namespace

namespace {

// The log-file server as the engine makes it, on its own port 8010 (skipped when another
// program holds that port): a log file read through it, and nothing beside the log folder.
TEST(LogFileServerTest, ServesTheLogFolderOnPort8010AndNothingElse) {
  // The test builds the service through NewLogFileServer, not the shared fixture. It binds only to
  // loopback and adds a CRecipient with default settings to its right.
  TestHome home;
  PrepareServiceTest();
  RegisterProxiesClasses();
  Engine().Accounts().DeleteAll();
  Engine().Accounts().CreateBuiltIns();
  ::mkdir(home.File("Logs").c_str(), 0755);
  // A log in the served folder, and a store file beside that folder that must stay unreachable.
  WriteWholeFile(home.File("Logs/WWW Proxy server.16Dec26.log"), "12:00:00\tService started\n");
  WriteWholeFile(home.File("registry-copy.db"), "store");
  std::unique_ptr<CWWWService> service(CWWWService::NewLogFileServer("Logs"));
  service->BindingOption = kBindSpecific;
  service->SpecificBinding = "127.0.0.1";
  service->AccessRight.AddRecipient(new CRecipient());
  service->OpenLogFile();
  service->Launch();
  // The port is fixed at 8010 rather than chosen at random, so a busy port skips the test instead
  // of failing it.
  if (service->RunState != kServiceStarted) GTEST_SKIP() << "port 8010 is taken on this machine";
  auto curl = [&](const std::string& path) {
    std::string output;
    RunTool({"curl", "-q", "-sS", "-i", "--max-time", "10", "--path-as-is",
             "http://127.0.0.1:8010" + path},
            home.path(), &output);
    return output;
  };
  // The spaces in the log's name go percent-encoded, and the listing below links to it the same
  // way.
  const std::string log = curl("/WWW%20Proxy%20server.16Dec26.log");
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(log)) << Visible(log);
  EXPECT_EQ("12:00:00\tService started\n", BodyOf(log));
  const std::string listing = curl("/");
  EXPECT_NE(std::string::npos, listing.find("HREF=\"/WWW%20Proxy%20server.16Dec26.log\""))
      << Visible(listing);
  // registry-copy.db sits one level above the served folder. Named directly it is simply not there
  // (403), and through ".." it is refused by the decoder (401).
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(curl("/registry-copy.db")));
  EXPECT_EQ("HTTP/1.0 401 Request denied", FirstLine(curl("/../registry-copy.db")));
  EXPECT_EQ("HTTP/1.0 401 Request denied", FirstLine(curl("/%2e%2e/registry-copy.db")));
  // Stopping and clearing the accounts by hand is needed because this test uses no fixture
  // TearDown.
  service->Stop();
  Engine().Accounts().DeleteAll();
}

}  // namespace

namespace {

// A client whose level is below what the right asks for gets the Java client page, its tokens
// filled in; without the page's file the connection closes without a reply.
class JavaClientPageTest : public line_proxy_test::LineProxyTest<CWWWService> {};

TEST_F(JavaClientPageTest, TheLoginPageCarriesTheRequestAndTheConsolePort) {
  service_.UseJavaClient = TRUE;
  // A minimum level of 2 on the right puts the client below it, which leads to the Java client
  // page.
  auto* pRecipient = new CRecipient();
  pRecipient->MinimumSecurityLevel = 2;
  ASSERT_NO_FATAL_FAILURE(Launch(pRecipient));
  const std::string request = "GET http://127.0.0.1:9/wanted?q=1 HTTP/1.0\r\n\r\n";
  // Before the page file exists, the same request gets no bytes at all.
  EXPECT_EQ("", Exchange(port_, request).bytes);  // no page file yet
  ::mkdir(home_.File("Java").c_str(), 0755);
  // The template holds the tokens ##URL##, ##USERNAME##, ##PORT## and ##KORVANE##, plus trailing
  // spaces before the first line feed.
  WriteWholeFile(home_.File("Java/Client.htm"),
                 "<P>##URL## for ##USERNAME##   \n<P>console ##PORT## at ##KORVANE##\n");
  const Reply reply = Exchange(port_, request);
  EXPECT_EQ("HTTP/1.0 202 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
  // ##URL## becomes the requested URL without its query and ##USERNAME## becomes "Guest". ##PORT##
  // becomes 808 and ##KORVANE## becomes this server's address and port. Trailing spaces are
  // dropped and each line ends in CRLF.
  EXPECT_EQ("<P>http://127.0.0.1:9/wanted for Guest\r\n<P>console 808 at 127.0.0.1:" +
                std::to_string(port_) + "\r\n",
            BodyOf(reply.bytes));
}

// A home without the page uses the installed data folder's.
TEST_F(JavaClientPageTest, AHomeWithoutThePageUsesTheInstalledOne) {
  // The home has no Java folder, so the only page is the one in the installed data folder.
  const ScopedDataFolder data(home_.File("share"));
  for (const char* folder : {"share", "share/Java"}) ::mkdir(home_.File(folder).c_str(), 0755);
  WriteWholeFile(home_.File("share/Java/Client.htm"), "<P>installed ##URL##\n");
  service_.UseJavaClient = TRUE;
  auto* pRecipient = new CRecipient();
  pRecipient->MinimumSecurityLevel = 2;
  ASSERT_NO_FATAL_FAILURE(Launch(pRecipient));
  const Reply reply = Exchange(port_, "GET http://127.0.0.1:9/wanted HTTP/1.0\r\n\r\n");
  EXPECT_EQ("HTTP/1.0 202 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
  EXPECT_EQ("<P>installed http://127.0.0.1:9/wanted\r\n", BodyOf(reply.bytes));
}

}  // namespace
