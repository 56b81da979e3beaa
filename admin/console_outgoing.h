// The outgoing step of a console session: what a queued message becomes on the wire. By its
// code a message is written or dropped, and followed by the records it speaks of, each looked up
// when the message is written (a record gone by then takes its message with it) and written into
// a buffer under its container's lock; the session sends the buffers after the lock is released.
#pragma once

#include <vector>

#include "platform/win_types.h"

class CKVRCPMessage;
class CRemoteControlSession;

// The payloads of the message's frame and of the objects that follow it, in order; FALSE when
// the message is not written at all. Passwords reach only consoles that may read them.
BOOL BuildOutgoingPayloads(const CKVRCPMessage& message, CRemoteControlSession& console,
                           std::vector<std::vector<BYTE>>& payloads);
// How many object frames follow the message frame of a written message of that code (0 for a
// code that carries none or is not written); a console reads them as the message's records.
int OutgoingObjectCount(WORD code);
