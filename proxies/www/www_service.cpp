/*
 * Implements the WWW proxy service. The constructor sets its name, type and port 80. Serialize
 * writes and reads the fields in one fixed order, while SaveSettings and LoadSettings run the
 * CTCPService step first and then walk the kWWWSettings table, which lists the same settings in
 * another order plus two more. Start registers the service with CKeptConnections only after the
 * base start has reached kServiceStarted, and both Stop and the destructor remove it again.
 * CreateSession makes one CWWWSession for each accepted socket, and NewLogFileServer builds a
 * ready-configured instance.
 */
#include "proxies/www/www_service.h"

#include "framework/archive.h"
#include "framework/kept_connections.h"
#include "framework/service_settings.h"
#include "platform/file_system.h"
#include "proxies/www/www_session.h"

IMPLEMENT_SERIAL(CWWWService, CTCPService, 1)

namespace {

// These two values serve as the loading default in their table rows and are also what
// UseLoadingDefaults assigns, so a created service and a loaded one start alike.
constexpr char kLoadedDefaultFilename[] = "index.html";
constexpr char kLoadedCGILabel[] = "cgi-bin";

// The registry order, which is not the console's (UseJavaClient before EnableCGI here).
const CSettingRow<CWWWService> kWWWSettings[] = {
    {"CacheNonProxyRequests", &CWWWService::CacheNonProxyRequests, 0},
    {"PrependResource", &CWWWService::PrependResource, 0},
    {"PrependInfo", &CWWWService::PrependInfo},
    {"RedirectURL", &CWWWService::RedirectURL},
    {"ServerRoot", &CWWWService::ServerRoot},
    {"DefaultFilename", &CWWWService::DefaultFilename, 0, kLoadedDefaultFilename},
    {"AllowDirectoryBrowsing", &CWWWService::AllowDirectoryBrowsing, 0},
    {"UseJavaClient", &CWWWService::UseJavaClient, 0},
    {"EnableCGI", &CWWWService::EnableCGI, 0},
    {"CGIRoot", &CWWWService::CGIRoot},
    {"CGILabel", &CWWWService::CGILabel, 0, kLoadedCGILabel},
    {"KeepClientConnections", &CWWWService::KeepClientConnections, 0},
    {"KeepAliveTimeout", &CWWWService::KeepAliveTimeout, CWWWSettings::kDefaultKeepAliveTimeout},
};

}  // namespace

CWWWService::CWWWService() {
  Name = "WWW Proxy server";
  Description = "WWW Proxy server";
  PortNumber = 80;
  NonProxyRequestPort = 80;
  ServiceTypeId = SERVICE_TYPE_WWW;
}

void CWWWService::Serialize(CArchive& ar) {
  // The base fields come first in both directions, so a stored archive is read back only through
  // this same sequence.
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << CacheNonProxyRequests << PrependResource << PrependInfo << RedirectURL << ServerRoot
       << DefaultFilename << AllowDirectoryBrowsing << EnableCGI << CGIRoot << CGILabel
       << UseJavaClient;
  } else {
    // The read list must name the fields in exactly the order the store list writes them. A field
    // added to one list must go into the same place in the other. KeepClientConnections and
    // KeepAliveTimeout have no place in this form.
    ar >> CacheNonProxyRequests >> PrependResource >> PrependInfo >> RedirectURL >> ServerRoot >>
        DefaultFilename >> AllowDirectoryBrowsing >> EnableCGI >> CGIRoot >> CGILabel >>
        UseJavaClient;
  }
}

void CWWWService::SaveSettings(const std::string& keyPath) {
  CTCPService::SaveSettings(keyPath);
  SaveSettingRows(*this, keyPath, kWWWSettings);
}

void CWWWService::LoadSettings(const std::string& keyPath) {
  CTCPService::LoadSettings(keyPath);
  LoadSettingRows(*this, keyPath, kWWWSettings);
}

// The owner is removed here as well as in Stop, so a service destroyed without a stop leaves no
// entry behind.
CWWWService::~CWWWService() { CKeptConnections::Instance().RemoveOwner(this); }

void CWWWService::Start() {
  CTCPService::Start();
  // A start that did not reach kServiceStarted is not registered.
  if (RunState == kServiceStarted) CKeptConnections::Instance().AddOwner(this);
}

void CWWWService::Stop() {
  CKeptConnections::Instance().RemoveOwner(this);
  CTCPService::Stop();
}

CSession* CWWWService::CreateSession(SOCKET handle) { return new CWWWSession(handle); }

void CWWWService::UseLoadingDefaults() {
  DefaultFilename = kLoadedDefaultFilename;
  CGILabel = kLoadedCGILabel;
}

CWWWService* CWWWService::NewLogFileServer(const std::string& logFolder) {
  auto* pService = new CWWWService();
  pService->UseLoadingDefaults();
  pService->SetName("Logfile Server");
  pService->Description = "WWW Server for viewing log files";
  pService->PortNumber = 8010;
  pService->NonProxyRequestAction = 3;  // the local web server
  pService->DefaultFilename = "index.htm";
  pService->AllowDirectoryBrowsing = TRUE;
  const std::string resolved = ResolvedPath(logFolder);
  // ServerRoot is set only when the folder resolves to a non-empty path other than the resolved
  // current folder; otherwise it keeps its default value.
  if (!resolved.empty() && resolved != ResolvedPath(".")) pService->ServerRoot = resolved;
  return pService;
}
