// CZNPService: the discovery service on UDP port 368. A client machine names the kind of
// service it wants (a service code and a protocol version); the engine answers with the
// address and port of its matching service, its computer name, the service's name and its
// Priority, after a random delay that grows with Priority and DelayRange (0 with the defaults).
// Requests and the delayed answers are handled in the service's own thread.
//
// Each datagram is read on its own: the requests it holds whole are answered one after
// another, and a piece of one is dropped. The answer goes to the sender, whose rights decide;
// an address or port named in the request is not used.
//
// Registry form: the service's, then the DWORDs "Priority" and "DelayRange". Serialized form:
// the service's, Priority, DelayRange.
#pragma once

#include <string>

#include "framework/lockable_list.h"
#include "framework/udp_service.h"
#include "net/binary_message.h"

class CZNPRequest;

class CZNPService : public CUDPService {
  DECLARE_SERIAL(CZNPService)

 public:
  static constexpr size_t kReceiveBufferSize = 512;
  static constexpr UINT kTimerIntervalMs = 100;

  CZNPService();
  // Deletes the answers still waiting.
  ~CZNPService() override;

  void Serialize(CArchive& ar) override;
  BOOL IsSystemService() override { return TRUE; }
  // The base rule; never a dial-up entry.
  BOOL CanBindToInterface(const CInterface& candidate) override;
  // Auto binding first when every interface was asked for, then the base validation.
  void ValidateBindings() override;
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsProxyService() override { return FALSE; }
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  // Starts the 100 ms timer of the delayed answers; OnThreadExit kills it.
  void OnThreadStart() override;
  void OnThreadExit() override;
  void OnThreadMessage(const MSG& msg) override;

  // Sends the waiting answers whose time has come.
  virtual void OnTimer(UINT id);
  // A datagram waits on the service socket with that handle. One longer than
  // kReceiveBufferSize is dropped without a log line.
  virtual void OnRead(SOCKET handle);
  // Checks the complete request in Request, from that sender, and answers it now or queues the
  // answer; the socket is the one that received it.
  void ProcessRequest(R4Socket& socket, const std::string& sender, UINT senderPort);
  // The priority delay in milliseconds for a draw of 0-1023.
  DWORD DelayFor(DWORD draw) const;

  CBinaryMessage Request;
  BYTE ReceiveBuffer[kReceiveBufferSize] = {};
  int ReceiveCount = 0;
  DWORD Priority = 1;
  DWORD DelayRange = 0;
  UINT TimerId = 0;
  CLockableList PendingReplies;  // CZNPPendingReply, owned; used by the service thread only

 private:
  // Whether the service's Access right admits the machine at that address.
  BOOL IsAllowedFor(const std::string& address);
  // Builds the answer for the request and sends or queues it; the found service's name, or
  // empty when none matched.
  std::string Answer(const CZNPRequest& request, R4Socket& socket, const std::string& sender,
                     UINT senderPort);
  void DeletePendingReplies();
};
