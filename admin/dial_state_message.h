// The dial-up state broadcasts on UDP 369, as CBinaryMessages (net/binary_message.h):
//   state message, type 0, a request (flags 0, id 0):
//     DWORD state, DWORD error, string entry name,
//     string error text   only when error is neither 0 nor 600,
//     DWORD remote hang-up allowed   only when state is 0x2000 (connected)
//   hang-up request, type 1, from a client: string entry name (at most 255 characters)
//   refusal, type 255: a reply (flag bit 0, the request's id) with no payload
// A state message is at most 512 bytes: an error text that would not fit is cut, then the
// entry name.
#pragma once

#include <string>

#include "net/binary_message.h"
#include "platform/win_types.h"

constexpr UINT kDialStatePort = 369;
constexpr WORD kDialStateMessageType = 0;
constexpr WORD kHangUpRequestType = 1;
constexpr WORD kHangUpRefusalType = 255;
constexpr size_t kMaxHangUpEntryName = 255;

// Builds the state message into out (which is reset first).
void BuildDialStateMessage(CBinaryMessage& out, DWORD state, DWORD error,
                           const std::string& entry, const std::string& errorText,
                           BOOL remoteHangUpAllowed);

// Reads one datagram as a hang-up request: TRUE with the entry name and the request's id when
// it is one complete request of type 1; FALSE for anything else. A name longer than 255
// characters is answered TRUE with an empty name, which matches no link.
BOOL ParseHangUpRequest(const BYTE* data, size_t size, std::string& entry, WORD& id);

// Builds the refusal of the request with that id (raw, as it came) into out.
void BuildHangUpRefusal(CBinaryMessage& out, WORD id);
