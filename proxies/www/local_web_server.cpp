// The engine's own small web server (a WWW service whose NonProxyRequestAction is 3): files
// below ServerRoot, a default file for a folder, folder listings, the internal resources
// (the listings' icons beside the program) and the Java client page. Every name is judged by
// local_path before anything is opened; CGI programs are cgi_runner.cpp's.
#include <cstdio>
#include <sstream>

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "platform/file_system.h"
#include "platform/home.h"
#include "proxies/cache/http_date.h"
#include "proxies/www/directory_listing.h"
#include "proxies/www/error_page.h"
#include "proxies/www/local_path.h"
#include "proxies/www/mime_types.h"
#include "proxies/www/www_session.h"

namespace {

// Any name holding this text anywhere is looked up as an internal resource. sizeof counts the
// closing NUL, so it is one more than the text's length.
constexpr char kInternalMarker[] = "korvane-internal";
// Files up to this size are sent with their head in one piece.
constexpr uint64_t kOneSendFileSize = 64 * 1024;

int64_t NowSeconds() { return static_cast<int64_t>(GetSystemTimeAsUnixSeconds()); }

// The folder of a folder setting: back slashes as slashes, no trailing "/".
std::string FolderOf(std::string setting) {
  BackslashesToSlashes(setting);
  while (setting.size() > 1 && setting.back() == '/') setting.pop_back();
  return setting;
}

// The listing's time of a file: local time, as the system shows dates and times.
std::string ListingTime(int64_t seconds) {
  // FILETIME counts 100-nanosecond ticks from its own epoch: the seconds are moved onto that
  // epoch, scaled by ten million, then split into the two 32-bit halves.
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  FILETIME fileTime;
  fileTime.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return FileTimeToLocalTime(fileTime).Format("%x %X");
}

}  // namespace

void CWWWSession::LocalProcessRequest() {
  std::string name;
  // Every method gets a 401 and an error end when the name fails DecodeLocalPath, and the CGI
  // check comes after that, so a CGI path is judged by the same rules.
  if (!DecodeLocalPath(m_Resource, name)) {
    SendErrorPage("401 Request denied", GetHTTPErrorString("AccessDeniedTitle"),
                  GetHTTPErrorString("AccessDeniedDescription"));
    Terminate(kSessionEndError);
    return;
  }
  const bool get = TextEqualsNoCase(m_Method, "GET");
  const bool post = TextEqualsNoCase(m_Method, "POST");
  // Only GET and POST reach a CGI program; a HEAD for a CGI path falls to SendFileHeader below.
  if ((get || post) && IsCGIPath()) {
    RunCGI();
    return;
  }
  if (get) {
    ServeFile(name);
    Terminate(kSessionEndNormal);
  } else if (TextEqualsNoCase(m_Method, "HEAD")) {
    SendFileHeader(name);
    Terminate(kSessionEndNormal);
  } else if (post) {
    // A POST outside the CGI label gets no reply at all: the session just ends with an error.
    Terminate(kSessionEndError);
  } else {
    SendErrorPage("200 Method not implemented", "Method not implemented",
                  "This HTTP server does not support this method");
    Terminate(kSessionEndNormal);
  }
}

bool CWWWSession::IsCGIPath() const {
  // An empty label marks nothing: without it every path would be a CGI path.
  const std::string& label = settings_.CGILabel;
  // Tested on the raw m_Resource, not the decoded name: with label "cgi-bin", "/cgi-bin/run" and
  // "/cgi-bin" match, while "/%63gi-bin/run" does not.
  return !label.empty() && m_Resource.size() > label.size() && m_Resource[0] == '/' &&
         m_Resource.compare(1, label.size(), label) == 0;
}

CLocalPath CWWWSession::FindLocalFile(const std::string& name) {
  const size_t marker = name.find(kInternalMarker);
  if (marker != std::string::npos) {
    // An internal resource: one of the icons beside the program (in the home, else in the
    // installed data folder), nothing else there.
    const size_t start = marker + sizeof kInternalMarker;  // the marker and the "/" after it
    // For "/korvane-internal/Resources/Folder.gif" the marker is at 1 and start is 18, so inner is
    // "Resources/Folder.gif". A name ending at the marker gives an empty inner, which
    // IsInternalResourceName refuses.
    const std::string inner = start <= name.size() ? name.substr(start) : std::string();
    if (!IsInternalResourceName(inner)) return CLocalPath{LocalPathKind::kOutside, {}, {}};
    // From here the session no longer counts as a non-proxy request, and SendJavaClientPage reads
    // this flag to build its URL.
    m_IsNonProxyRequest = FALSE;
    return ResolveBelow(ProgramFileFolder(inner), inner);
  }
  // The program's folder holds the store and the cache index: a server without a folder of
  // its own serves nothing.
  const std::string root = FolderOf(settings_.ServerRoot);
  // FolderOf gives an empty result only for an empty ServerRoot. That case is answered kOutside,
  // which ServeFile turns into a 403.
  if (root.empty()) return CLocalPath{LocalPathKind::kOutside, {}, {}};
  return ResolveBelow(root, name);
}

void CWWWSession::ServeFile(const std::string& name) {
  CLocalPath where = FindLocalFile(name);
  std::string shownName = name;
  // A folder, or a name with nothing behind it, first tries the default file inside it: "/docs"
  // with DefaultFilename "index.htm" tries "/docs/index.htm". Internal names never get a default
  // file or a listing.
  if (where.kind == LocalPathKind::kFolder || where.kind == LocalPathKind::kMissing) {
    const bool internal = name.find(kInternalMarker) != std::string::npos;
    std::string folder = name;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    CLocalPath index;
    if (!internal && !settings_.DefaultFilename.empty())
      index = FindLocalFile(folder + settings_.DefaultFilename);
    // index stays kMissing when no default file was tried, so this branch holds only when that
    // file was found. The MIME type then follows the default file's name.
    if (index.kind == LocalPathKind::kFile) {
      where = index;
      shownName = folder + settings_.DefaultFilename;
    } else if (!internal && settings_.AllowDirectoryBrowsing &&
               where.kind == LocalPathKind::kFolder) {
      BrowseDirectory(folder, where.path);
      return;
    }
  }
  // A folder without a default file or listing, a missing name and a name outside the root all end
  // here with a 403.
  std::FILE* file =
      where.kind == LocalPathKind::kFile ? OpenFile(where.path, FileOpening::kRead) : nullptr;
  if (file == nullptr) {
    SendFileDenied();
    return;
  }
  const std::string lastModified = FormatHTTPDate(where.facts.lastWriteSeconds);
  int64_t sinceSeconds = 0;
  int64_t modifiedSeconds = 0;
  const bool unchanged =
      !TextEqualsNoCase(GetRequestHeader("Pragma"), "NO-CACHE") &&
      ParseHTTPDate(GetRequestHeader("If-Modified-Since"), sinceSeconds) &&
      ParseHTTPDate(lastModified, modifiedSeconds) && sinceSeconds == modifiedSeconds;
  try {
    std::string head = FormatString(
        "HTTP/1.0 %s\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\n"
        "Last-Modified: %s\r\n\r\n",
        unchanged ? "304 Use cached copy" : "200 Document Follows",
        FormatHTTPDate(NowSeconds()).c_str(), "Korvane Engine", GetMimeType(shownName).c_str(),
        static_cast<unsigned long long>(where.facts.size), lastModified.c_str());
    if (!unchanged && where.facts.size <= kOneSendFileSize) {
      // A small file goes in the same send as its head: one segment instead of two.
      const size_t headLength = head.size();
      head.resize(headLength + static_cast<size_t>(where.facts.size));
      // The second resize trims to the bytes fread really gave, so a file that shrank since
      // GetFileFacts sends only what was read.
      head.resize(headLength + std::fread(&head[headLength], 1, static_cast<size_t>(where.facts.size), file));
      SendToClient(head);
    } else {
      SendToClient(head);
      if (!unchanged) m_ClientSocket.SendFile(file);
    }
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  Log(kLogDebug, "Served File %s in thread %x\n", shownName.c_str(),
      static_cast<unsigned>(m_nThreadID));
}

void CWWWSession::SendFileHeader(const std::string& name) {
  // A HEAD follows the rules of a GET; a name that is not a file gets no header at all.
  const CLocalPath where = FindLocalFile(name);
  // Unlike ServeFile, no default file is tried and the type comes from the name as asked, so a
  // HEAD for a folder sends nothing.
  if (where.kind != LocalPathKind::kFile) return;
  SendToClient(FormatString(
      "HTTP/1.0 200 OK\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\n"
      "Last-Modified: %s\r\n\r\n",
      FormatHTTPDate(NowSeconds()).c_str(), "Korvane Engine", GetMimeType(name).c_str(),
      static_cast<unsigned long long>(where.facts.size),
      FormatHTTPDate(where.facts.lastWriteSeconds).c_str()));
  Log(kLogDebug, "HEAD command for File %s in thread %x\n", name.c_str(),
      static_cast<unsigned>(m_nThreadID));
}

void CWWWSession::BrowseDirectory(const std::string& folder, const std::string& path) {
  std::vector<std::string> names;
  // An empty folder is answered like a refused one, with a 403.
  if (!ListFolder(path, names) || names.empty()) {
    SendFileDenied();
    return;
  }
  std::string page = ListingResponseHead(NowSeconds()) + LocalListingPageHead(folder);
  // linkFolder loses its trailing slashes so each link has exactly one "/" before the entry:
  // folder "/docs/" gives "/docs/readme.txt", and folder "/" gives "/readme.txt".
  std::string linkFolder = folder;
  while (!linkFolder.empty() && linkFolder.back() == '/') linkFolder.pop_back();
  // Folders first, then every other entry, each in the order the file system gives them.
  for (const bool folders : {true, false}) {
    for (const std::string& entry : names) {
      FileFacts facts;
      if (!GetFileFacts(path + "/" + entry, facts) || facts.isFolder != folders) continue;
      std::string attributes;
      if (facts.readOnly) attributes += 'R';
      if (facts.hidden) attributes += 'H';
      const std::string details =
          FormatString("%12llu\t%s\t%s",
                       static_cast<unsigned long long>(facts.isFolder ? 0 : facts.size),
                       ListingTime(facts.lastWriteSeconds).c_str(), attributes.c_str());
      page += ListingLine(EncodeLinkPath(linkFolder + "/" + entry),
                          ChooseIcon(folders ? std::string() : entry, folders), entry, details);
    }
  }
  page += ListingPageFoot();
  SendToClient(page);
  Log(kLogDebug, "Browsing directory %s\n", folder.c_str());
}

std::string CWWWSession::ChooseIcon(const std::string& name, bool isDirectory) {
  // Icons are linked through the marker path on the host and port the client reached (or the
  // handed-over ones), so their requests come back to FindLocalFile's internal branch.
  const std::string prefix =
      m_HandedOver ? FormatString("http://%s:%u/korvane-internal", m_HandOverHost.c_str(),
                                  static_cast<unsigned>(m_HandOverPort))
                   : FormatString("http://%s:%u/korvane-internal", m_ClientLocalAddress.c_str(),
                                  static_cast<unsigned>(ClientLocalPort()));
  if (isDirectory)
    return FileExists(ProgramFilePath("Resources/Directory.gif"))
               ? prefix + "/Resources/Directory.gif"
               : "internal-gopher-menu";
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    // "notes.txt" looks for "Resources/txt.gif". An extension holding a slash, or a name ending in
    // ".", fails IsInternalResourceName and gets the default icon.
    const std::string icon = "Resources/" + name.substr(dot + 1) + ".gif";
    if (IsInternalResourceName(icon) && FileExists(ProgramFilePath(icon)))
      return prefix + "/" + icon;
  }
  return FileExists(ProgramFilePath("Resources/Default.gif")) ? prefix + "/Resources/Default.gif"
                                                              : "internal-gopher-unknown";
}

void CWWWSession::ServeInternalResource() {
  std::string name;
  if (!DecodeLocalPath(m_Resource, name)) {
    SendErrorPage("401 Request denied", GetHTTPErrorString("AccessDeniedTitle"),
                  GetHTTPErrorString("AccessDeniedDescription"));
    // Unlike LocalProcessRequest, a refused name here leaves the session running after the 401
    // page.
    return;
  }
  ServeFile(name);
}

void CWWWSession::SendFileDenied() {
  SendErrorPage("403 Access Denied", GetHTTPErrorString("FileAccessDeniedTitle"),
                GetHTTPErrorString("FileAccessDeniedDescription"));
}

void CWWWSession::SendJavaClientPage() {
  std::string contents;
  if (!ReadFileContents(ProgramFilePath("Java/Client.htm"), contents)) {
    Terminate(kSessionEndNoJavaClientPage);  // without the page's file, no reply
    return;
  }
  std::string host;
  if (m_HandedOver) {
    host = FormatString("%s:%u", m_HandOverHost.c_str(), static_cast<unsigned>(m_HandOverPort));
  } else {
    host = m_ClientLocalAddress;
    // The port is shown only when it is not 80; a handed-over session always names the hand-over
    // host and port.
    if (ClientLocalPort() != 80) host += FormatString(":%u", static_cast<unsigned>(ClientLocalPort()));
  }
  // A non-proxy request's URL is rebuilt from this host and its resource (an empty resource as
  // "/"); a proxied one uses m_URLKey as it stands.
  const std::string url =
      m_Scheme + "://" +
      (m_IsNonProxyRequest ? host + (m_Resource.empty() ? std::string("/") : m_Resource)
                           : m_URLKey);
  // PORT falls back to 808 when no service of type 0 is found.
  CService* pConsole = Engine().Services().FindByType(0);
  const std::string tokens[][2] = {
      {"##URL##", HTMLEscape(url)},
      {"##PORT##", FormatString("%u", pConsole != nullptr
                                          ? static_cast<unsigned>(pConsole->PortNumber)
                                          : 808u)},
      {"##USERNAME##", HTMLEscape(m_UserName)},
      {"##KORVANE##",
       FormatString("%s:%u", m_ClientLocalAddress.c_str(),
                    static_cast<unsigned>(m_HandedOver ? m_ServicePort : ClientLocalPort()))},
  };
  std::string page = FormatString(
      "HTTP/1.0 202 OK\r\nServer: %s\r\nPragma: no-cache\r\nContent-type: text/html\r\n\r\n",
      "Pelmor Korvane Engine");
  std::istringstream file(contents);
  for (std::string line; std::getline(file, line);) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    for (const auto& token : tokens) {
      // Only the first occurrence of each token in a line is replaced; a line naming ##URL## twice
      // keeps the second.
      const size_t at = line.find(token[0]);
      if (at != std::string::npos) line.replace(at, token[0].size(), token[1]);
    }
    page += line + "\r\n";
  }
  try {
    SendToClient(page);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
  CloseQuietly(m_ClientSocket);
  Terminate(kSessionEndNormal);
}
