// The outgoing step of a console session: what a queued message becomes on the wire. By its
// code a message is written or dropped, and followed by the records it speaks of, each looked up
// when the message is written (a record gone by then takes its message with it) and written into
// a buffer under its container's lock; the session sends the buffers after the lock is released.
// A session's start and change are the exception: they come with a copy of the session's record
// taken when they were raised, and that copy is written even when the session has ended since,
// so that a console told of a session's end was told of its start first. Only those posted
// without a copy (the activity listing's) look the session up.
#pragma once

#include <vector>

#include "engine/admin_console.h"
#include "platform/win_types.h"

class CKVRCPMessage;
class CRemoteControlSession;

// The payloads of the message's frame and of the objects that follow it, in order; FALSE when
// the message is not written at all. record: the copy posted with the message, or nullptr.
// Passwords reach only consoles that may read them.
BOOL BuildOutgoingPayloads(const CKVRCPMessage& message, const ConsoleRecord& record,
                           CRemoteControlSession& console,
                           std::vector<std::vector<BYTE>>& payloads);
// How many object frames follow the message frame of a written message of that code (0 for a
// code that carries none or is not written); a console reads them as the message's records.
int OutgoingObjectCount(WORD code);
