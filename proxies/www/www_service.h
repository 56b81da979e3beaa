// CWWWService: the WWW proxy service. A TCP service whose listener creates one CWWWSession
// for each accepted connection; it adds the settings that say how requests addressed to the
// engine itself are treated and where its own small web server finds its files, and hands
// them to each new session.
//
// Registry form: that of CTCPService, then "CacheNonProxyRequests", "PrependResource",
// "PrependInfo", "RedirectURL", "ServerRoot", "DefaultFilename", "AllowDirectoryBrowsing",
// "UseJavaClient", "EnableCGI", "CGIRoot", "CGILabel", "KeepClientConnections",
// "KeepAliveTimeout" (the last two are not serialized: consoles keep the form they know).
// While it runs, the service takes on the connections its sessions keep for their clients'
// next requests (framework/kept_connections.h); its stop sheds the idle ones. Serialized form: that of CTCPService,
// then CacheNonProxyRequests, PrependResource, PrependInfo, RedirectURL, ServerRoot,
// DefaultFilename, AllowDirectoryBrowsing, EnableCGI, CGIRoot, CGILabel, UseJavaClient (the
// console's order, which differs from the registry's).
#pragma once

#include <string>

#include "framework/tcp_service.h"
#include "proxies/www/www_settings.h"

constexpr DWORD SERVICE_TYPE_WWW = 2;

class CWWWService : public CTCPService, public CWWWSettings {
  DECLARE_SERIAL(CWWWService)

 public:
  CWWWService();
  ~CWWWService() override;

  void Start() override;
  void Stop() override;

  void Serialize(CArchive& ar) override;
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  CSession* CreateSession(SOCKET handle) override;
  // An HTTP client sends its request first.
  BOOL ClientSpeaksFirst() override { return TRUE; }

  // A service created by the engine (not loaded) takes the defaults that loading gives:
  // DefaultFilename "index.html" and CGILabel "cgi-bin".
  void UseLoadingDefaults();
  // The log-file server: "Logfile Server" on port 8010, a local web server over the folder
  // `logFolder` alone, which lists folders and serves "index.htm" for one. When that folder is
  // the program's own (where the store and the cache index live) it serves nothing.
  static CWWWService* NewLogFileServer(const std::string& logFolder);
};
