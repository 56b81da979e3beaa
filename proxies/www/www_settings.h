// CWWWSettings: the eleven settings that a WWW service adds to those of a TCP service: how
// requests addressed to the engine itself are cached and rewritten, and where the engine's own
// small web server finds its files, whether it lists folders and runs CGI programs, and whether
// a client without enough rights is offered the Java client page. The service holds them; each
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
};
