// The WWW proxy's small pieces: the header block buffer, the header list, the MIME types of
// file names, the error page with its configured texts, and the WWW service's own settings in
// the registry and in the console's transfer.
// The system's socket headers (through service_test_support.h) come before the engine's,
// which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/service_test_support.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/byte_buffer.h"
#include "proxies/www/error_page.h"
#include "proxies/www/http_header.h"
#include "proxies/www/mime_types.h"
#include "proxies/www/www_service.h"
#include "support/test_home.h"

namespace {

// An empty buffer may hold no storage at all (GetData is null then), so the length is checked
// first and the string is never built from a null pointer.
std::string Contents(const CByteBuffer& buffer) {
  if (buffer.GetLength() == 0) return "";
  return std::string(reinterpret_cast<const char*>(buffer.GetData()),
                     static_cast<size_t>(buffer.GetLength()));
}

// The string's size is narrowed to int because Append takes an int count; the BOOL result is
// passed back so that callers can assert on it.
BOOL AppendText(CByteBuffer& buffer, const std::string& text) {
  return buffer.Append(text.data(), static_cast<int>(text.size()));
}

// --- CByteBuffer ---------------------------------------------------------------------------------

TEST(ByteBuffer, GrowsToExactlyWhatIsNeededPlus512AndKeepsItsContents) {
  // A new buffer owns no storage: null data, and capacity and length of 0.
  CByteBuffer buffer;
  EXPECT_EQ(nullptr, buffer.GetData());
  EXPECT_EQ(0, buffer.GetCapacity());
  EXPECT_EQ(0, buffer.GetLength());

  // The first append of 10 bytes sets the capacity to 10 + 512 = 522, so growth gives the new
  // length plus 512 bytes of room.
  ASSERT_TRUE(AppendText(buffer, std::string(10, 'a')));
  EXPECT_EQ(10, buffer.GetLength());
  EXPECT_EQ(10 + 512, buffer.GetCapacity());

  // Up to the capacity nothing is reallocated.
  const BYTE* before = buffer.GetData();
  // These 512 bytes fill the 522-byte capacity exactly, so the length equals the capacity and the
  // data pointer is unchanged: nothing was reallocated.
  ASSERT_TRUE(AppendText(buffer, std::string(512, 'b')));
  EXPECT_EQ(522, buffer.GetLength());
  EXPECT_EQ(522, buffer.GetCapacity());
  EXPECT_EQ(before, buffer.GetData());

  // One byte more grows to the new length plus 512.
  ASSERT_TRUE(AppendText(buffer, "c"));
  // A length of 523 no longer fits in 522, so the capacity becomes 523 + 512 = 1035, and the
  // comparison of contents shows that the old bytes were carried over.
  EXPECT_EQ(523, buffer.GetLength());
  EXPECT_EQ(523 + 512, buffer.GetCapacity());
  EXPECT_EQ(std::string(10, 'a') + std::string(512, 'b') + "c", Contents(buffer));

  // Appending nothing changes nothing.
  EXPECT_TRUE(buffer.Append("x", 0));
  // A count of zero succeeds and leaves both the length and the capacity of 1035 unchanged.
  EXPECT_EQ(523, buffer.GetLength());
  EXPECT_EQ(1035, buffer.GetCapacity());
}

TEST(ByteBuffer, AnAppendThatCannotBeMadeLeavesTheBufferAsItWas) {
  CByteBuffer buffer;
  ASSERT_TRUE(AppendText(buffer, "GET / HTTP/1.0\r\n"));
  const BYTE* data = buffer.GetData();
  // Pointer, capacity and contents are kept so that each failed append below can be compared
  // against them.
  const int capacity = buffer.GetCapacity();
  const std::string contents = Contents(buffer);

  // Sizes whose length + n + 512 is no int, and negative sizes; nothing is copied for these,
  // so the short source is never read past its end.
  const int sizes[] = {INT_MAX, INT_MAX - 512 - 15, -1, INT_MIN};
  // The request line is 16 bytes. INT_MAX overflows on its own, and with INT_MAX - 527 the sum is
  // 16 + (INT_MAX - 527) + 512 = INT_MAX + 1, one past the limit. Both negative counts are
  // rejected as well. Each message carries n so that a failure names its size.
  for (int n : sizes) {
    EXPECT_FALSE(buffer.Append("x", n)) << n;
    EXPECT_EQ(data, buffer.GetData()) << n;
    EXPECT_EQ(capacity, buffer.GetCapacity()) << n;
    EXPECT_EQ(contents, Contents(buffer)) << n;
  }
  // A null source with a positive count also fails and leaves the stored text as it was.
  EXPECT_FALSE(buffer.Append(nullptr, 4));
  EXPECT_EQ(contents, Contents(buffer));
}

TEST(ByteBuffer, TruncateDropsTheLastBytesAndClearFreesEverything) {
  CByteBuffer buffer;
  ASSERT_TRUE(AppendText(buffer, "header\r\n\r\nbody"));
  // The capacity is recorded so that the test can show that no truncation shrinks or frees the
  // storage.
  const int capacity = buffer.GetCapacity();

  // Truncate counts from the end: the 14-byte text minus 4 bytes leaves only the header block.
  buffer.Truncate(4);
  EXPECT_EQ("header\r\n\r\n", Contents(buffer));
  EXPECT_EQ(capacity, buffer.GetCapacity());
  // Counts of zero and below do nothing.
  buffer.Truncate(0);
  buffer.Truncate(-3);
  EXPECT_EQ("header\r\n\r\n", Contents(buffer));
  // A count larger than the 10 remaining bytes empties the buffer instead of failing, and it still
  // keeps the capacity.
  buffer.Truncate(1000);
  EXPECT_EQ(0, buffer.GetLength());
  EXPECT_EQ(capacity, buffer.GetCapacity());

  // What comes after a truncation starts at the new end.
  ASSERT_TRUE(AppendText(buffer, "again"));
  // After the truncation to zero, the next append writes from offset 0 over the bytes that are
  // still stored.
  EXPECT_EQ("again", Contents(buffer));

  // Clear, unlike Truncate, releases the storage, so the next one-byte append grows again from
  // nothing to 1 + 512.
  buffer.Clear();
  EXPECT_EQ(nullptr, buffer.GetData());
  EXPECT_EQ(0, buffer.GetCapacity());
  EXPECT_EQ(0, buffer.GetLength());
  ASSERT_TRUE(AppendText(buffer, "x"));
  EXPECT_EQ(1 + 512, buffer.GetCapacity());
}

TEST(ByteBuffer, GetAtGivesTheEndForOffsetsBeyondTheLength) {
  CByteBuffer buffer;
  ASSERT_TRUE(AppendText(buffer, "abcdef"));
  const BYTE* start = buffer.GetData();
  // The end is one past the sixth byte, the pointer that GetAt clamps to.
  const BYTE* end = start + 6;
  EXPECT_EQ(start, buffer.GetAt(0));
  EXPECT_EQ('d', *buffer.GetAt(3));
  // Offsets at or past the length, up to INT_MAX, all give the end pointer, never one beyond it.
  EXPECT_EQ(end, buffer.GetAt(6));
  EXPECT_EQ(end, buffer.GetAt(7));
  EXPECT_EQ(end, buffer.GetAt(INT_MAX));
  // After a truncation the end is the new length, although the bytes are still stored.
  buffer.Truncate(2);
  // After Truncate(2) the length is 4, so offset 5 clamps to start + 4.
  EXPECT_EQ(start + 4, buffer.GetAt(5));
}

TEST(ByteBuffer, FindGivesTheFirstOccurrenceOrMinusOne) {
  // Each case gives the stored bytes, the pattern, and the offset Find should return. In the
  // request case, the 16-byte request line plus the 7 bytes of "Host: h" put the blank line at 23.
  struct Case {
    std::string data;
    std::string pattern;
    int expected;
  } cases[] = {
      {"\r\r\n\r\n", "\r\n\r\n", 1},  // a partial match at 0 does not hide the one at 1
      {"aab", "ab", 1},
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\nbody", "\r\n\r\n", 23},
      {"abab", "ab", 0},
      {"abc", "c", 2},
      {"abc", "abc", 0},
      {"abc", "abcd", -1},  // longer than the buffer
      {"abc", "bd", -1},
      {"ab", "b\r", -1},  // would run past the end
      {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},  // NUL bytes are bytes
      {"", "a", -1},      // empty buffer
      {"abc", "", -1},    // n < 1
  };
  // Each case gets a fresh buffer, and the pattern's size is passed explicitly so that embedded
  // NUL bytes take part in the match.
  for (const Case& c : cases) {
    CByteBuffer buffer;
    ASSERT_TRUE(AppendText(buffer, c.data));
    EXPECT_EQ(c.expected, buffer.Find(c.pattern.data(), static_cast<int>(c.pattern.size())))
        << "pattern of " << c.pattern.size() << " bytes in \"" << c.data << "\"";
  }
  CByteBuffer buffer;
  ASSERT_TRUE(AppendText(buffer, "abc"));
  // A null pattern and a negative pattern length both give -1 instead of a search.
  EXPECT_EQ(-1, buffer.Find(nullptr, 1));
  EXPECT_EQ(-1, buffer.Find("a", -1));
  // The bytes after a truncated end are not searched.
  buffer.Truncate(1);
  // After Truncate(1) the length is 2, so the 'c' still stored at offset 2 lies outside the
  // searched range.
  EXPECT_EQ(-1, buffer.Find("c", 1));
}

// --- CHTTPHeaderList -----------------------------------------------------------------------------

TEST(HTTPHeaderList, LookupsIgnoreCaseAndFindTheFirstOfAName) {
  // Two headers differ only in the case of their names, and one has an empty value. Lookups must
  // tell first from later, and empty from absent.
  CHTTPHeaderList headers;
  headers.Add("Host", "h");
  headers.Add("Accept", "text/html");
  headers.Add("accept", "image/gif");
  headers.Add("X-Empty", "");

  // Get returns the first entry whose name matches without regard to case, so the later
  // "image/gif" is not seen.
  EXPECT_EQ("text/html", headers.Get("ACCEPT"));
  EXPECT_TRUE(headers.Has("x-empty"));
  // Get gives "" both for an empty value and for a missing header; only Has tells the two apart.
  EXPECT_EQ("", headers.Get("X-Empty"));
  EXPECT_FALSE(headers.Has("Cookie"));
  EXPECT_EQ("", headers.Get("Cookie"));
  EXPECT_FALSE(headers.Has("Hos"));  // whole names only

  // Remove deletes only the first of that name.
  EXPECT_TRUE(headers.Remove("ACCEPT"));
  // Once the first Accept is removed, the lower-case one becomes the first match.
  EXPECT_EQ("image/gif", headers.Get("Accept"));
  EXPECT_TRUE(headers.Remove("Accept"));
  // With no Accept left, Remove reports false.
  EXPECT_FALSE(headers.Remove("Accept"));
  // Format writes each remaining entry as "name: value\r\n" in insertion order, even with an empty
  // value, and adds no closing blank line.
  EXPECT_EQ("Host: h\r\nX-Empty: \r\n", headers.Format());
}

TEST(HTTPHeaderList, SetChangesEveryHeaderOfTheNameOrAppendsOne) {
  CHTTPHeaderList headers;
  headers.Add("Pragma", "a");
  headers.Add("Host", "h");
  headers.Add("PRAGMA", "b");

  headers.Set("pragma", "no-cache");
  // The names stay as they arrived; order is kept.
  EXPECT_EQ("Pragma: no-cache\r\nHost: h\r\nPRAGMA: no-cache\r\n", headers.Format());

  // Set with a name that is not present appends a new entry at the end, which makes four.
  headers.Set("Connection", "close");
  ASSERT_EQ(4u, headers.Entries().size());
  EXPECT_EQ("Connection", headers.Entries().back().name);
  EXPECT_EQ("close", headers.Entries().back().value);

  // Clear leaves an empty list that formats to an empty string.
  headers.Clear();
  EXPECT_TRUE(headers.IsEmpty());
  EXPECT_EQ("", headers.Format());
}

// --- Configured texts ------------------------------------------------------------------------------

class WWWRegistryTest : public ::testing::Test {
 protected:
  // The registry root is set when each test is constructed, so every MIME type and error text
  // lookup in these tests reads from the same root.
  WWWRegistryTest() { SetRegistryRoot("Pelmor Software", "Korvane"); }
  TestHome home_;
};

using MimeTypes = WWWRegistryTest;

TEST_F(MimeTypes, BuiltInTableAndTheNamesWithoutAKnownExtension) {
  // Names without a dot are plain text, except "/", which is HTML. Extensions match without regard
  // to case, apart from "Z" against "z". The text after the last dot of the whole path counts, so
  // "/files.v2/readme" has the unknown extension "v2/readme".
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"/", "text/html"},
      {"readme", "text/plain"},
      {"/docs/", "text/plain"},
      {"a.TXT", "text/plain"},
      {"/pages/index.HtM", "text/html"},
      {"photo.jpeg", "image/jpeg"},
      {"b.BMP", "image/x-MS-bmp"},
      {"movie.mp2v", "video/x-mpeg2"},
      {"clip.vdo", "video/vdo"},
      {"a.z", "application/unknown"},  // only the upper-case Z is compressed
      {"a.Z", "application/x-compress"},
      {"a.tar.gz", "application/x-gzip"},
      {"a.unknown", "application/unknown"},
      {"a.", "application/unknown"},
      // The last dot of the whole name counts, even in a folder's name.
      {"/files.v2/readme", "application/unknown"},
      {"/old.html/picture", "application/unknown"},
      {"Resources/Directory.gif", "image/gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type, GetMimeType(c.name)) << c.name;
}

TEST_F(MimeTypes, TheRegistryComesFirstAndAnEmptyValueFallsBackToTheTable) {
  // An override, an empty value, a new extension, and the values for unknown and missing
  // extensions are stored under MimeTypes before any lookup.
  ASSERT_TRUE(RegSetString("MimeTypes", "txt", "text/x-notes"));
  ASSERT_TRUE(RegSetString("MimeTypes", "gif", ""));
  ASSERT_TRUE(RegSetString("MimeTypes", "md", "text/markdown"));
  ASSERT_TRUE(RegSetString("MimeTypes", "DefaultMimeType", "application/x-other"));
  ASSERT_TRUE(RegSetString("MimeTypes", "NoExtension", "text/x-none"));
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.txt", "text/x-notes"},
      {"a.gif", "image/gif"},
      {"notes.md", "text/markdown"},
      {"a.xyz", "application/x-other"},
      {"readme", "text/x-none"},
      {"/", "text/html"},  // the root never asks the registry
  };
  for (const Case& c : cases) {
    // The out-parameter starts with stale text, so the test shows that each lookup replaces it
    // instead of appending to it.
    std::string type = "left over";
    GetMimeType(c.name, type);
    // "gif" is empty in the registry and falls back to the table's image/gif. "xyz" is unknown and
    // takes DefaultMimeType. "readme" has no dot and takes NoExtension.
    EXPECT_EQ(c.type, type) << c.name;
  }
}

using ErrorPage = WWWRegistryTest;

// With nothing stored in the registry, each value name gives its built-in text, and a name that
// has no default gives an empty string.
TEST_F(ErrorPage, DefaultTextsOfEveryConfiguredString) {
  struct Case {
    const char* valueName;
    const char* text;
  } cases[] = {
      {"AccessDeniedTitle", "Access Denied"},
      {"AccessDeniedDescription", "You do not have sufficient rights for access to this resource"},
      {"ProtocolErrorTitle", "Protocol Error"},
      {"ProtocolErrorDescription", "Only HTTP, FTP and SSL are currently supported"},
      {"MalformedRequestTitle", "Browser Error"},
      {"MalformedRequestDescription", "Your Browser sent a malformed request"},
      {"AnonymousAccessDeniedTitle", "Access Denied"},
      {"AnonymousAccessDeniedDescription", "Anonymous Access Denied"},
      {"GatewayTimeoutTitle", "FTP Error"},
      {"GatewayTimeoutDescription", "FTP Session has timed out"},
      {"FileAccessDeniedTitle", "Access Denied"},
      {"FileAccessDeniedDescription", "File not found or access denied"},
      {"SocketErrorTitle", "Socket Error"},
      {"NoSuchText", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, GetHTTPErrorString(c.valueName)) << c.valueName;
}

TEST_F(ErrorPage, TheMalformedRequestPageByteForByte) {
  // The status text, title and description are passed separately, so the title can change without
  // touching the status line.
  const std::string page =
      BuildErrorPage("400 Malformed Request", GetHTTPErrorString("MalformedRequestTitle"),
                     GetHTTPErrorString("MalformedRequestDescription"));
  EXPECT_EQ(
      "HTTP/1.0 400 Malformed Request\r\n"
      "Pragma: no-cache\r\n"
      "Content-type: text/html\r\n"
      "\r\n"
      "<HTML><HEAD><TITLE>Browser Error</TITLE></HEAD>\r\n"
      "<BODY><H1>Browser Error</H1><P><P>Your Browser sent a malformed request\r\n"
      "</BODY></HTML>\r\n",
      page);
}

TEST_F(ErrorPage, AConfiguredTitleReplacesTheDefaultAndIsUsedAsStored) {
  // Marks that would mean something to a format stay as they are: the texts have no inserts.
  ASSERT_TRUE(RegSetString("ErrorStrings\\HTTP", "AccessDeniedTitle", "Kein Zugang (100%% %s)"));
  EXPECT_EQ("Kein Zugang (100%% %s)", GetHTTPErrorString("AccessDeniedTitle"));
  // The other texts keep their defaults.
  EXPECT_EQ("You do not have sufficient rights for access to this resource",
            GetHTTPErrorString("AccessDeniedDescription"));

  const std::string page = BuildErrorPage("200 OK", GetHTTPErrorString("AccessDeniedTitle"),
                                          GetHTTPErrorString("AccessDeniedDescription"));
  // The status line sits at offset 0 and uses the status argument, whatever the title is.
  EXPECT_EQ(0u, page.find("HTTP/1.0 200 OK\r\n"));
  // The configured title appears as stored in both the TITLE and the H1, followed by the default
  // description.
  EXPECT_NE(std::string::npos,
            page.find("<TITLE>Kein Zugang (100%% %s)</TITLE></HEAD>\r\n"
                      "<BODY><H1>Kein Zugang (100%% %s)</H1><P><P>You do not have"));
}

TEST(HTMLEscape, MarkupCharactersBecomeReferences) {
  // The five markup characters < > " & and ' become &lt; &gt; &quot; &amp; and &#39;.
  EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;",
            HTMLEscape("<a href=\"x\">Tom & Jerry's</a>"));
  // Percent signs, commas and other plain characters pass through unchanged.
  EXPECT_EQ("plain text, 100% kept", HTMLEscape("plain text, 100% kept"));
  // An existing entity is escaped again: its leading & becomes &amp;.
  EXPECT_EQ("&amp;amp;", HTMLEscape("&amp;"));  // escaped once, not interpreted
}

// --- CWWWService -----------------------------------------------------------------------------------

class WWWServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    // Each test starts with 0x300 stored as the Version value under Settings.
    RegSetInt("Settings", "Version", 0x300);
  }

  TestHome home_;
};

// The eleven settings, every one away from its defaults. The switches take one of two
// complementary patterns, so that two switches stored under each other's names show.
void FillWWWSettings(CWWWService& s, bool pattern) {
  // Only the switches differ between the two patterns; the texts are the same in both, so the
  // round trips compare them against fixed values.
  s.CacheNonProxyRequests = pattern;
  s.PrependResource = !pattern;
  s.PrependInfo = "/pre";
  s.RedirectURL = "http://intranet/start.html";
  s.ServerRoot = "C:\\web\\root";
  s.DefaultFilename = "default.htm";
  s.AllowDirectoryBrowsing = pattern;
  s.EnableCGI = !pattern;
  s.CGIRoot = "C:/cgi";
  s.CGILabel = "scripts";
  s.UseJavaClient = pattern;
}

// PortNumber is not included here; the tests that need it check it on its own.
void ExpectSameWWWSettings(const CWWWService& a, const CWWWService& b) {
  EXPECT_EQ(a.CacheNonProxyRequests, b.CacheNonProxyRequests);
  EXPECT_EQ(a.PrependResource, b.PrependResource);
  EXPECT_EQ(a.PrependInfo, b.PrependInfo);
  EXPECT_EQ(a.RedirectURL, b.RedirectURL);
  EXPECT_EQ(a.ServerRoot, b.ServerRoot);
  EXPECT_EQ(a.DefaultFilename, b.DefaultFilename);
  EXPECT_EQ(a.AllowDirectoryBrowsing, b.AllowDirectoryBrowsing);
  EXPECT_EQ(a.EnableCGI, b.EnableCGI);
  EXPECT_EQ(a.CGIRoot, b.CGIRoot);
  EXPECT_EQ(a.CGILabel, b.CGILabel);
  EXPECT_EQ(a.UseJavaClient, b.UseJavaClient);
}

TEST_F(WWWServiceTest, ACreatedServiceHasEmptyTextsAndALoadedOneTheRegistryDefaults) {
  CWWWService created;
  EXPECT_EQ("WWW Proxy server", created.Name);
  EXPECT_EQ("WWW Proxy server", created.Description);
  // A constructed service is named "WWW Proxy server", uses port 80 and carries the WWW service
  // type.
  EXPECT_EQ(80u, created.PortNumber);
  EXPECT_EQ(SERVICE_TYPE_WWW, created.ServiceTypeId);
  // Construction leaves these two empty; only LoadSettings supplies index.html and cgi-bin.
  EXPECT_EQ("", created.DefaultFilename);
  EXPECT_EQ("", created.CGILabel);

  // A key with only a port, as an installer leaves it.
  const std::string key = ServiceKeyPath("WWW Proxy server");
  // Only PortNumber is written, so every other setting must come from the defaults that
  // LoadSettings applies.
  ASSERT_TRUE(RegSetInt(key.c_str(), "PortNumber", 8080));
  CWWWService loaded;
  FillWWWSettings(loaded, true);  // everything that a load must overwrite
  // Loading over a filled service resets each absent value to its default, so nothing set by
  // FillWWWSettings survives.
  loaded.LoadSettings(key);
  EXPECT_EQ(8080u, loaded.PortNumber);
  EXPECT_EQ("index.html", loaded.DefaultFilename);
  EXPECT_EQ("cgi-bin", loaded.CGILabel);
  EXPECT_FALSE(loaded.CacheNonProxyRequests);
  EXPECT_FALSE(loaded.PrependResource);
  EXPECT_EQ("", loaded.PrependInfo);
  EXPECT_EQ("", loaded.RedirectURL);
  EXPECT_EQ("", loaded.ServerRoot);
  EXPECT_FALSE(loaded.AllowDirectoryBrowsing);
  EXPECT_FALSE(loaded.EnableCGI);
  EXPECT_EQ("", loaded.CGIRoot);
  EXPECT_FALSE(loaded.UseJavaClient);
}

TEST_F(WWWServiceTest, SavingAndLoadingKeepsAllElevenUnderTheirNames) {
  // Both patterns run, so each switch is stored once as 1 and once as 0.
  for (bool pattern : {true, false}) {
    CWWWService saved;
    saved.PortNumber = 8080;
    FillWWWSettings(saved, pattern);
    // The key built from Name is read back through the literal name, which shows that both lead to
    // the same key.
    saved.SaveSettings(ServiceKeyPath(saved.Name));

    const std::string key = ServiceKeyPath("WWW Proxy server");
    const char* k = key.c_str();
    EXPECT_EQ("CWWWService", RegGetString(k, "ServiceType", ""));
    // Integers are read with a default of 7, so a missing value shows up as 7 instead of passing
    // for 0.
    EXPECT_EQ(pattern ? 1u : 0u, RegGetInt(k, "CacheNonProxyRequests", 7));
    EXPECT_EQ(pattern ? 0u : 1u, RegGetInt(k, "PrependResource", 7));
    EXPECT_EQ("/pre", RegGetString(k, "PrependInfo", ""));
    EXPECT_EQ("http://intranet/start.html", RegGetString(k, "RedirectURL", ""));
    EXPECT_EQ("C:\\web\\root", RegGetString(k, "ServerRoot", ""));
    EXPECT_EQ("default.htm", RegGetString(k, "DefaultFilename", ""));
    EXPECT_EQ(pattern ? 1u : 0u, RegGetInt(k, "AllowDirectoryBrowsing", 7));
    EXPECT_EQ(pattern ? 0u : 1u, RegGetInt(k, "EnableCGI", 7));
    EXPECT_EQ("C:/cgi", RegGetString(k, "CGIRoot", ""));
    EXPECT_EQ("scripts", RegGetString(k, "CGILabel", ""));
    EXPECT_EQ(pattern ? 1u : 0u, RegGetInt(k, "UseJavaClient", 7));

    CWWWService loaded;
    // A service loaded from that key must match the saved one in all eleven fields and in its
    // port.
    loaded.LoadSettings(key);
    EXPECT_EQ(8080u, loaded.PortNumber);
    ExpectSameWWWSettings(saved, loaded);
  }
}

// The keep-alive settings live in the registry alone: absent, connections close after one
// request and a kept one would wait 15 seconds; saved, they load back as they were.
TEST_F(WWWServiceTest, TheKeepAliveSettingsLoadTheirDefaultsAndKeepTheirValues) {
  const std::string key = ServiceKeyPath("WWW Proxy server");
  ASSERT_TRUE(RegSetInt(key.c_str(), "PortNumber", 8080));
  CWWWService loaded;
  loaded.KeepClientConnections = TRUE;
  // These non-default values show that LoadSettings overwrites them when the registry has none.
  loaded.KeepAliveTimeout = 99;
  loaded.LoadSettings(key);
  // With no values stored, connections are not kept, and the time-out is 15 seconds.
  EXPECT_FALSE(loaded.KeepClientConnections);
  EXPECT_EQ(15u, loaded.KeepAliveTimeout);

  CWWWService saved;
  saved.KeepClientConnections = TRUE;
  saved.KeepAliveTimeout = 40;
  saved.SaveSettings(key);
  // The switch is stored as 1 and the time-out in seconds.
  EXPECT_EQ(1u, RegGetInt(key.c_str(), "KeepClientConnections", 7));
  EXPECT_EQ(40u, RegGetInt(key.c_str(), "KeepAliveTimeout", 7));
  CWWWService again;
  again.LoadSettings(key);
  EXPECT_TRUE(again.KeepClientConnections);
  // KeepAliveMilliseconds multiplies the stored seconds: 40 gives 40000.
  EXPECT_EQ(40000u, again.KeepAliveMilliseconds());
  // A time-out out of range is the default's.
  for (DWORD seconds : {0u, 3601u, 0xFFFFFFFFu}) {
    again.KeepAliveTimeout = seconds;
    // 0, 3601 and 0xFFFFFFFF each give the default's 15000 instead of their own product.
    EXPECT_EQ(15000u, again.KeepAliveMilliseconds()) << seconds;
  }
}

TEST_F(WWWServiceTest, TheConsoleTransferKeepsAllElevenInTheConsoleOrder) {
  for (bool pattern : {true, false}) {
    CWWWService sent;
    FillWWWSettings(sent, pattern);
    std::vector<BYTE> bytes;
    {
      // Each archive lives in its own block, so the storing one has gone before a loading one
      // reads the same vector.
      CArchive ar = CArchive::ForStoring(bytes);
      sent.Serialize(ar);
    }
    CWWWService received;
    {
      CArchive in = CArchive::ForLoading(bytes);
      received.Serialize(in);
      // No bytes are left over, so loading consumes exactly what storing wrote.
      EXPECT_EQ(0u, in.GetBytesLeft());
    }
    ExpectSameWWWSettings(sent, received);

    // After the TCP service's part come the eleven, UseJavaClient last.
    std::vector<BYTE> base;
    {
      CArchive ar = CArchive::ForStoring(base);
      // Serializing the base class alone gives the TCP service's part, which must be a strict
      // prefix of the full bytes.
      sent.CTCPService::Serialize(ar);
    }
    ASSERT_LT(base.size(), bytes.size());
    ASSERT_TRUE(std::equal(base.begin(), base.end(), bytes.begin()));
    // The bytes after that prefix are read field by field, in the order the console expects.
    CArchive tail = CArchive::ForLoading(std::span<const BYTE>(bytes).subspan(base.size()));
    // Each integer starts at 9, so a field that was never read shows as 9.
    DWORD cache = 9, prepend = 9, browsing = 9, cgi = 9, java = 9;
    std::string prependInfo, redirect, serverRoot, defaultFile, cgiRoot, cgiLabel;
    tail >> cache >> prepend >> prependInfo >> redirect >> serverRoot >> defaultFile >>
        browsing >> cgi >> cgiRoot >> cgiLabel >> java;
    // Nothing remains after UseJavaClient, so it is the last field written.
    EXPECT_EQ(0u, tail.GetBytesLeft());
    // Switches travel as DWORD values of 0 or 1, following the pattern just as in the registry.
    EXPECT_EQ(pattern ? 1u : 0u, cache);
    EXPECT_EQ(pattern ? 0u : 1u, prepend);
    EXPECT_EQ("/pre", prependInfo);
    EXPECT_EQ("http://intranet/start.html", redirect);
    EXPECT_EQ("C:\\web\\root", serverRoot);
    EXPECT_EQ("default.htm", defaultFile);
    EXPECT_EQ(pattern ? 1u : 0u, browsing);
    EXPECT_EQ(pattern ? 0u : 1u, cgi);
    EXPECT_EQ("C:/cgi", cgiRoot);
    EXPECT_EQ("scripts", cgiLabel);
    EXPECT_EQ(pattern ? 1u : 0u, java);
  }
}

}  // namespace
