// CWWWSettings: the eleven settings that a WWW service adds to those of a TCP service: how
// requests addressed to the engine itself are cached and rewritten, and where the engine's own
// small web server finds its files, whether it lists folders and runs CGI programs, and whether
// a client without enough rights is offered the Java client page; and whether a client's
// connection is kept open for its next request, and for how long it may stay idle. The service
// holds them; each
// of its sessions takes a copy when it is made, so that a later change leaves a running session
// as it was.
#pragma once

#include <string>

#include "platform/win_types.h"

struct CWWWSettings {
  BOOL CacheNonProxyRequests = FALSE;
  BOOL PrependResource = FALSE;
  std::string PrependInfo;
  std::string RedirectURL;
  std::string ServerRoot;
  std::string DefaultFilename;
  BOOL AllowDirectoryBrowsing = FALSE;
  BOOL EnableCGI = FALSE;
  std::string CGIRoot;
  std::string CGILabel;
  BOOL UseJavaClient = FALSE;
  // A client that asks for it keeps its connection for the next request when its answer has a
  // known end (0: every connection closes after its one request, as a client without keep-alive
  // has it). Registry only: consoles keep the form they know.
  BOOL KeepClientConnections = FALSE;
  // Seconds a kept connection may wait for its next request (1 to 3600; outside that the
  // default).
  DWORD KeepAliveTimeout = kDefaultKeepAliveTimeout;
  static constexpr DWORD kDefaultKeepAliveTimeout = 15;
  static constexpr DWORD kMaxKeepAliveTimeout = 3600;
  // KeepAliveTimeout as it holds, in milliseconds.
  DWORD KeepAliveMilliseconds() const {
    const DWORD seconds = KeepAliveTimeout >= 1 && KeepAliveTimeout <= kMaxKeepAliveTimeout
                              ? KeepAliveTimeout
                              : kDefaultKeepAliveTimeout;
    return seconds * 1000;
  }
};
