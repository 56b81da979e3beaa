// FTP over HTTP end to end: curl through the WWW proxy with ftp:// URLs against pyftpdlib
// (whose passive replies name a wrong address) and vsftpd: a directory as an HTML page with
// escaped names, icons and padded names, a greeting of several lines shown on it, a download
// with its size and checksum, an upload compared on disk, the refused login and the missing
// file; the password never in a log line. The listing and reply pieces on values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxies/line_proxy_test_support.h"
#include "proxies/ftp_origin.h"

#include <string>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "framework/service_test_support.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/ftp_reply.h"
#include "proxies/www/www_service.h"
#include "platform/file_system.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

using namespace www_test;

TEST(FTPReplyTest, DirectoriesOfPWDReplies) {
  struct Case {
    const char* reply;
    bool found;
    const char* directory;
  } const cases[] = {
      {"257 \"/\" is the current directory.", true, "/"},
      {"257 \"/home/u\"", true, "/home/u"},
      {"257 \"C:\\pub\\docs\" is current", true, "/pub/docs"},
      {"257 no quotes", false, ""},
      {"257 \"\"", false, ""},
      {"257 \"/half", false, ""},
  };
  for (const Case& c : cases) {
    std::string directory;
    EXPECT_EQ(c.found, ParsePWDDirectory(c.reply, directory)) << c.reply;
    if (c.found) {
      EXPECT_EQ(c.directory, directory) << c.reply;
    }
  }
}

TEST(FTPReplyTest, ListingLinesBecomeEntries) {
  using Kind = CFTPListingEntry::Kind;
  struct Case {
    const char* line;
    Kind kind;
    const char* name;
    bool directory;
    const char* details;
  } const cases[] = {
      {"total 12\r\n", Kind::kSkip, "", false, ""},
      {"drwxr-xr-x 2 u g 4096 Jan 1 00:00 pub\r\n", Kind::kEntry, "pub", true,
       "drwxr-xr-x 2 u g 4096 Jan 1 00:00"},
      {"-rw-r--r-- 1 u g 5 Jan 1 00:00 a.txt\n", Kind::kEntry, "a.txt", false,
       "-rw-r--r-- 1 u g 5 Jan 1 00:00"},
      {"lrwxrwxrwx 1 u g 7 Jan 1 00:00 lib -> usr/lib\r\n", Kind::kEntry, "lib", true,
       "lrwxrwxrwx 1 u g 7 Jan 1 00:00"},
      {"01-01-98  12:00AM       <DIR>          docs\r\n", Kind::kEntry, "docs", true,
       "01-01-98  12:00AM       \"DIR\"         "},
      {"nospace\r\n", Kind::kBroken, "", false, ""},
      {"\r\n", Kind::kSkip, "", false, ""},
      {"-rw-r--r-- 1 u g 5 Jan 1 00:00 bad\rname\r\n", Kind::kSkip, "", false, ""},
  };
  for (const Case& c : cases) {
    const CFTPListingEntry entry = ParseFTPListingLine(c.line);
    EXPECT_EQ(c.kind, entry.kind) << c.line;
    if (c.kind != Kind::kEntry) continue;
    EXPECT_EQ(c.name, entry.name) << c.line;
    EXPECT_EQ(c.directory, entry.isDirectory) << c.line;
    EXPECT_EQ(c.details, entry.details) << c.line;
  }
}

class FTPOverHTTPTest : public line_proxy_test::LineProxyTest<CWWWService> {
 protected:
  void SetUp() override {
    LineProxyTest::SetUp();
    folder_ = home_.File("ftp");
    ::mkdir(folder_.c_str(), 0755);
    service_.SetName("WWW Proxy server");
    service_.LogOptions |= 512;  // debug lines too: the password must not be in any
    ASSERT_NO_FATAL_FAILURE(Launch());
    proxy_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  std::string URL(const FTPOrigin& origin, const std::string& path,
                  const std::string& password = kPassword) {
    return "ftp://" + std::string(kUser) + ":" + password + "@127.0.0.1:" +
           std::to_string(origin.port()) + path;
  }
  int Curl(std::vector<std::string> arguments, std::string* output) {
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--max-time", "20", "-x", proxy_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    output->clear();
    return RunTool(argv, home_.path(), output);
  }
  void ExpectNoPasswordInTheLog() {
    for (const std::string& line : LogBodies(service_))
      EXPECT_EQ(std::string::npos, line.find(kPassword)) << Visible(line);
  }

  std::string folder_;
  std::string proxy_;
};

TEST_F(FTPOverHTTPTest, ADirectoryBecomesAPageWithItsEntries) {
  ::mkdir((folder_ + "/pub").c_str(), 0755);
  WriteWholeFile(folder_ + "/a.txt", "a");
  WriteWholeFile(folder_ + "/x<y>&z.txt", "odd");
  WriteWholeFile(folder_ + "/a-name-of-25-characters.z", "long");
  // The icons beside the program: one for folders, one for an extension, one for the rest.
  ::mkdir(home_.File("Resources").c_str(), 0755);
  WriteWholeFile(home_.File("Resources/Directory.gif"), "GIF89a-directory");
  WriteWholeFile(home_.File("Resources/txt.gif"), "GIF89a-txt");
  WriteWholeFile(home_.File("Resources/Default.gif"), "GIF89a-default");
  FTPOrigin origin(OriginKind::kPyftpdlib, folder_, home_.path());
  ASSERT_EQ("", origin.problem());
  std::string output;
  EXPECT_EQ(0, Curl({"-i", URL(origin, "/")}, &output)) << output;
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(output)) << Visible(output);
  EXPECT_EQ(std::vector<std::string>{"text/html"}, HeaderValues(HeadOf(output), "Content-Type"));
  const std::string body = BodyOf(output);
  EXPECT_NE(std::string::npos, body.find("<TITLE>Directory of /</TITLE>")) << body;
  EXPECT_NE(std::string::npos, body.find("<A HREF=\"pub/\">")) << body;
  EXPECT_NE(std::string::npos, body.find("<A HREF=\"a.txt\">")) << body;
  EXPECT_NE(std::string::npos, body.find("<B>x&lt;y&gt;&amp;z.txt</B>")) << body;
  EXPECT_NE(std::string::npos, body.find("<A HREF=\"../\">")) << body;
  EXPECT_NE(std::string::npos, body.find("</BODY></HTML>\r\n")) << body;
  // Each line has its icon, served back by the proxy itself, and its name padded to 20
  // characters (a longer name has no padding).
  const std::string icons =
      "http://127.0.0.1:" + std::to_string(port_) + "/korvane-internal/Resources/";
  for (const std::string& line :
       {"<A HREF=\"../\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + icons +
            "Directory.gif\"><B>Parent directory</B></A>\r\n",
        "<A HREF=\"pub/\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + icons +
            "Directory.gif\"><B>pub</B></A>" + std::string(17, ' ') + "\td",
        "<A HREF=\"a.txt\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + icons +
            "txt.gif\"><B>a.txt</B></A>" + std::string(15, ' ') + "\t-",
        "<A HREF=\"a-name-of-25-characters.z\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + icons +
            "Default.gif\"><B>a-name-of-25-characters.z</B></A>\t-"})
    EXPECT_NE(std::string::npos, body.find(line)) << Visible(line) << "\n" << Visible(body);
  EXPECT_EQ(0, Curl({icons + "txt.gif"}, &output)) << output;
  EXPECT_EQ("GIF89a-txt", output);
  // A folder below.
  WriteWholeFile(folder_ + "/pub/inner.bin", "inner");
  EXPECT_EQ(0, Curl({URL(origin, "/pub/")}, &output)) << output;
  EXPECT_NE(std::string::npos, output.find("<B>inner.bin</B>")) << output;
  ExpectNoPasswordInTheLog();
}

TEST_F(FTPOverHTTPTest, AFileComesWithItsSizeAndChecksum) {
  std::vector<unsigned char> bytes(3 << 20);
  BodyStream().Fill(bytes.data(), bytes.size());
  WriteWholeFile(folder_ + "/big.zip", std::string(bytes.begin(), bytes.end()));
  FTPOrigin origin(OriginKind::kPyftpdlib, folder_, home_.path());
  ASSERT_EQ("", origin.problem());
  const std::string received = home_.File("received.zip");
  std::string output;
  EXPECT_EQ(0, Curl({"-D", "-", "-o", received, URL(origin, "/big.zip")}, &output)) << output;
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(output)) << Visible(output);
  EXPECT_EQ(std::vector<std::string>{"application/x-zip-compressed"},
            HeaderValues(HeadOf(output), "Content-Type"));
  EXPECT_EQ(std::vector<std::string>{std::to_string(bytes.size())},
            HeaderValues(HeadOf(output), "Content-Length"));
  const Checksum sent = ChecksumOfFile(folder_ + "/big.zip");
  const Checksum got = ChecksumOfFile(received);
  EXPECT_EQ(sent.Count(), got.Count());
  EXPECT_EQ(sent.Value(), got.Value());
  ExpectNoPasswordInTheLog();
}

TEST_F(FTPOverHTTPTest, AnUploadArrivesWhole) {
  std::vector<unsigned char> bytes(2 << 20);
  BodyStream().Fill(bytes.data(), bytes.size());
  const std::string upload = home_.File("upload.bin");
  WriteWholeFile(upload, std::string(bytes.begin(), bytes.end()));
  FTPOrigin origin(OriginKind::kPyftpdlib, folder_, home_.path());
  ASSERT_EQ("", origin.problem());
  std::string output;
  EXPECT_EQ(0, Curl({"-i", "-T", upload, URL(origin, "/stored.bin")}, &output)) << output;
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(output)) << Visible(output);
  const Checksum sent = ChecksumOfFile(upload);
  const Checksum stored = ChecksumOfFile(folder_ + "/stored.bin");
  EXPECT_EQ(sent.Count(), stored.Count());
  EXPECT_EQ(sent.Value(), stored.Value());
  ExpectNoPasswordInTheLog();
}

TEST_F(FTPOverHTTPTest, RefusedLoginsAndMissingFilesGetTheirPages) {
  FTPOrigin origin(OriginKind::kPyftpdlib, folder_, home_.path());
  ASSERT_EQ("", origin.problem());
  std::string output;
  Curl({"-i", URL(origin, "/", "wrong")}, &output);
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(output)) << Visible(output);
  EXPECT_NE(std::string::npos, output.find("Anonymous Access Denied")) << Visible(output);
  Curl({"-i", URL(origin, "/missing.txt")}, &output);
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(output)) << Visible(output);
  EXPECT_NE(std::string::npos, output.find("File not found or access denied"));
  // Anonymous (no login in the URL) is refused by this server.
  Curl({"-i", "ftp://127.0.0.1:" + std::to_string(origin.port()) + "/"}, &output);
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(output)) << Visible(output);
  // A line break hidden in the path never becomes a command of its own.
  Curl({"-i", URL(origin, "/a%0d%0aDELE%20x")}, &output);
  EXPECT_EQ("HTTP/1.0 400 Malformed Request", FirstLine(output)) << Visible(output);
  // A chunked upload is read by its chunks, so its length is known: it arrives whole, and what
  // follows its last chunk is not part of it.
  const Reply chunked = Exchange(port_, "PUT " + URL(origin, "/c.txt") +
                                            " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "3\r\nabc\r\n0\r\n\r\nmore");
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(chunked.bytes)) << Visible(chunked.bytes);
  EXPECT_EQ("abc", ReadWholeFile(folder_ + "/c.txt"));
  // No server there: the socket-error page.
  Curl({"-i", "ftp://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"}, &output);
  EXPECT_EQ("HTTP/1.0 500 Internal Server Error", FirstLine(output)) << Visible(output);
  ExpectNoPasswordInTheLog();
}

// vsftpd with an anonymous login that asks no password (USER answered with 230): a listing, a
// download, an upload compared on disk and a missing file. Run as the test's user it does not
// change its root, so the URLs name the folder by its whole path.
TEST_F(FTPOverHTTPTest, VsftpdListsServesAndStoresForAnonymous) {
  const std::string root = home_.File("anon");
  ::mkdir(root.c_str(), 0777);
  ::chmod(root.c_str(), 0777);
  WriteWholeFile(root + "/notes.txt", "vsftpd notes");
  FTPOrigin origin(OriginKind::kVsftpd, root, home_.path(), "Welcome to <the> archive\nBe kind\n");
  if (origin.problem() == "vsftpd is not installed") GTEST_SKIP() << origin.problem();
  ASSERT_EQ("", origin.problem());
  const std::string base = "ftp://127.0.0.1:" + std::to_string(origin.port()) + root;
  std::string output;
  EXPECT_EQ(0, Curl({"-i", base + "/"}, &output)) << output;
  EXPECT_EQ("HTTP/1.0 200 Document Follows", FirstLine(output)) << Visible(output);
  EXPECT_NE(std::string::npos, output.find("<A HREF=\"notes.txt\">")) << Visible(output);
  // The greeting of several lines is shown between rules, escaped.
  EXPECT_NE(std::string::npos, output.find("<PRE><HR><FONT SIZE=3>Welcome to &lt;the&gt; "
                                           "archive\nBe kind</FONT><HR></PRE>"))
      << Visible(output);
  EXPECT_EQ(0, Curl({"-i", base + "/notes.txt"}, &output)) << output;
  EXPECT_EQ("vsftpd notes", BodyOf(output)) << Visible(output);
  EXPECT_EQ(std::vector<std::string>{"12"}, HeaderValues(HeadOf(output), "Content-Length"));
  const std::string upload = home_.File("up.txt");
  WriteWholeFile(upload, std::string(300000, 'u') + "end");
  EXPECT_EQ(0, Curl({"-i", "-T", upload, base + "/up.txt"}, &output)) << output;
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(output)) << Visible(output);
  EXPECT_TRUE(ReadWholeFile(upload) == ReadWholeFile(root + "/up.txt"))
      << ReadWholeFile(root + "/up.txt").size() << " bytes stored";
  Curl({"-i", base + "/nothing.txt"}, &output);
  EXPECT_EQ("HTTP/1.0 403 Access Denied", FirstLine(output)) << Visible(output);
}

}  // namespace
