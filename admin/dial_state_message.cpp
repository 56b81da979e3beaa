/*
 * Encodes the dial-up state broadcast so that it fits in one message, parses a single datagram as
 * a hang-up request, and builds the empty refusal that answers such a request.
 */
#include "admin/dial_state_message.h"

#include "platform/ras_api.h"

namespace {
// The header, the state and the error.
constexpr size_t kFixedStateBytes = CBinaryMessage::kHeaderSize + 4 + 4;
}  // namespace

void BuildDialStateMessage(CBinaryMessage& out, DWORD state, DWORD error,
                           const std::string& entry, const std::string& errorText,
                           BOOL remoteHangUpAllowed) {
  out.Reset();
  out.SetType(kDialStateMessageType);
  const bool withText = error != 0 && error != PENDING;
  // What the two strings may take with their NULs.
  const size_t flagBytes = state == RASCS_Connected ? 4 : 0;
  // Room is the maximum message size less the header, state and error, less the connected flag
  // when it is sent, and less one NUL per string written. The name may use all of it and the text
  // only what is left. With a room of 400 and a 30-character name, the text keeps at most 370
  // characters.
  const size_t room =
      CBinaryMessage::kMaxMessageSize - kFixedStateBytes - flagBytes - (withText ? 2 : 1);
  std::string name = entry.substr(0, room);
  std::string text = withText ? errorText.substr(0, room - name.size()) : std::string();
  out.PutDWORD(state);
  out.PutDWORD(error);
  out.PutString(name);
  if (withText) out.PutString(text);
  if (state == RASCS_Connected) out.PutDWORD(remoteHangUpAllowed ? 1 : 0);
}

BOOL ParseHangUpRequest(const BYTE* data, size_t size, std::string& entry, WORD& id) {
  CBinaryMessage request;
  size_t taken = 0;
  BOOL complete = FALSE;
  try {
    complete = request.AddReceivedData(data, size, &taken);
  } catch (const CBinaryMessageException&) {
    return FALSE;
  }
  if (!complete || !request.IsRequest() || request.GetType() != kHangUpRequestType) return FALSE;
  entry = request.GetString();
  // A payload too short to hold the string sets the read-past-end mark, so a truncated request is
  // rejected rather than answered with a partial name.
  if (request.IsReadPastEnd()) return FALSE;
  if (entry.size() > kMaxHangUpEntryName) entry.clear();
  id = request.GetId();
  return TRUE;
}

void BuildHangUpRefusal(CBinaryMessage& out, WORD id) {
  out.Reset();
  // Flag 1 marks the message as a reply, matched to the request by its id. It carries no payload.
  out.SetFlags(1);
  out.SetId(id);
  out.SetType(kHangUpRefusalType);
}
