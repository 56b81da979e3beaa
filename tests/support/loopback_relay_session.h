// CLoopbackRelaySession: a two-ended session as a TCP mapping makes it, for the tests and the
// benchmarks. When it starts, its server end connects with ConnectToServer to the backend at
// 127.0.0.1:backendPort; it then relays both ways with CTwoEndTCPSession's relay steps, and a
// socket that fails ends the session with kSessionEndError.
#pragma once

#include "framework/two_end_tcp_session.h"

class CLoopbackRelaySession : public CTwoEndTCPSession {
 public:
  CLoopbackRelaySession(SOCKET accepted, UINT backendPort)
      : CTwoEndTCPSession(accepted), m_backendPort(backendPort) {}

  void Initialize() override {
    m_ServerSocket.Create(SOCKET_STREAM);
    ConnectToServer(m_ServerSocket, "127.0.0.1", m_backendPort);
    OnServerEndConnected();
    m_ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    m_ServerSocket.EnableAsync();
  }
  void OnRead(WPARAM wParam, LPARAM) override {
    Guarded([&] { RelayFromEnd(wParam); });
  }
  void OnClose(WPARAM wParam, LPARAM) override {
    Guarded([&] { RelayRestFromEnd(wParam); });
  }

 protected:
  // Called once the server end is connected, before its notifications are turned on.
  virtual void OnServerEndConnected() {}

 private:
  template <typename Step>
  void Guarded(Step step) {
    try {
      step();
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      Terminate(kSessionEndError);
    }
  }

  UINT m_backendPort;
};
