// CZNPPendingReply: one ZNP answer that waits for its send time (the service's priority delay).
#pragma once

#include <string>

#include "net/binary_message.h"
#include "net/r4_socket.h"

class CZNPPendingReply : public CObject {
 public:
  DWORD DueTick = 0;  // sent once the tick count has passed it
  CBinaryMessage Reply;
  SOCKET Socket = INVALID_SOCKET;  // the service socket that received the request
  std::string Address;
  UINT Port = 0;
};
