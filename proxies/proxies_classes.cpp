/*
 * Passes the runtime-class records of the proxy services and sessions, the streaming family and
 * the WWW cache types to RegisterSerialClasses in three groups, so the framework knows each of
 * these classes by its runtime class. A class left out of these lists is not registered by this
 * call. For a new proxy, both its service and its session belong here.
 */
#include "proxies/proxies_classes.h"

#include "framework/serializable.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/www_cache.h"
#include "proxies/ftp/ftp_service.h"
#include "proxies/ftp/ftp_session.h"
#include "proxies/mapping/tcp_mapping_service.h"
#include "proxies/mapping/tcp_mapping_session.h"
#include "proxies/mapping/udp_mapping_service.h"
#include "proxies/mapping/udp_mapping_session.h"
#include "proxies/pop3/pop3_service.h"
#include "proxies/pop3/pop3_session.h"
#include "proxies/redirector/tcp_link_session.h"
#include "proxies/redirector/wrp_service.h"
#include "proxies/redirector/wrp_session.h"
#include "proxies/socks/socks_service.h"
#include "proxies/socks/socks_session.h"
#include "proxies/streaming/realaudio_service.h"
#include "proxies/streaming/realaudio_session.h"
#include "proxies/streaming/streaming_session.h"
#include "proxies/streaming/vdolive_service.h"
#include "proxies/streaming/vdolive_session.h"
#include "proxies/streaming/xdma_service.h"
#include "proxies/streaming/xdma_session.h"
#include "proxies/telnet/telnet_service.h"
#include "proxies/telnet/telnet_session.h"
#include "proxies/www/www_service.h"
#include "proxies/www/www_session.h"

void RegisterProxiesClasses() {
  // Each service is listed next to its session. CTCPLinkSession is the one session here without
  // its own service entry.
  RegisterSerialClasses({RUNTIME_CLASS(CWWWService), RUNTIME_CLASS(CWWWSession),
                         RUNTIME_CLASS(CFTPService), RUNTIME_CLASS(CFTPSession),
                         RUNTIME_CLASS(CPOP3Service), RUNTIME_CLASS(CPOP3Session),
                         RUNTIME_CLASS(CTelnetService), RUNTIME_CLASS(CTelnetSession),
                         RUNTIME_CLASS(CTCPMappingService), RUNTIME_CLASS(CTCPMappingSession),
                         RUNTIME_CLASS(CUDPMappingService), RUNTIME_CLASS(CUDPMappingSession),
                         RUNTIME_CLASS(CWRPService), RUNTIME_CLASS(CWRPSession),
                         RUNTIME_CLASS(CTCPLinkSession),
                         RUNTIME_CLASS(CSOCKSService), RUNTIME_CLASS(CSOCKSSession)});
  // CStreamingSession is registered by itself, alongside the three streaming services and their
  // sessions.
  RegisterSerialClasses({RUNTIME_CLASS(CStreamingSession), RUNTIME_CLASS(CRealAudioService),
                         RUNTIME_CLASS(CRealAudioSession),
                         RUNTIME_CLASS(CVDOLiveService), RUNTIME_CLASS(CVDOLiveSession),
                         RUNTIME_CLASS(CXDMAService), RUNTIME_CLASS(CXDMASession)});
  // The WWW cache's settings travel to consoles; its entries are the records of its index.
  RegisterSerialClasses({RUNTIME_CLASS(CWWWCache), RUNTIME_CLASS(CCacheEntry)});
}
