/*
 * Routes a datagram session's end through its service. Terminate hands the end to the service
 * thread where it can, OnEnd removes or deletes the session, and the service socket is found by
 * handle on each call.
 */
#include "framework/udp_session.h"

#include "framework/udp_service.h"

IMPLEMENT_SERIAL(CUDPSession, CSession, 1)

void CUDPSession::OnEnd(DWORD reason) {
  CSession::OnEnd(reason);
  if (OwningService != nullptr)
    OwningService->RemoveSession(this);
  else
    delete this;
}

void CUDPSession::Terminate(DWORD reason) {
  if (OwningService != nullptr && OwningService->EndInServiceThread(this, reason)) return;
  CSession::Terminate(reason);
}

R4Socket* CUDPSession::GetServiceSocket() {
  return OwningService != nullptr ? OwningService->FindSocket(ServiceSocketHandle) : nullptr;
}
