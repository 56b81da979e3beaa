/*
 * Gives the RealAudio service its default name, description, port 1090 and type id, and makes a
 * new CRealAudioSession for each accepted socket.
 */
#include "proxies/streaming/realaudio_service.h"

#include "framework/service_manager.h"
#include "proxies/streaming/realaudio_session.h"

IMPLEMENT_SERIAL(CRealAudioService, CTCPService, 1)

CRealAudioService::CRealAudioService() {
  Name = "RealAudio Proxy server";
  Description = "RealAudio Proxy server";
  PortNumber = 1090;
  ServiceTypeId = kServiceTypeRealAudio;
}

CSession* CRealAudioService::CreateSession(SOCKET handle) { return new CRealAudioSession(handle); }
