#include "net/secure_channel.h"

#include <algorithm>
#include <utility>

#include "engine/text_helpers.h"
#include "net/login_throttle.h"
#include "platform/event_log.h"
#include "platform/network_interfaces.h"
#include "platform/process_user.h"
#include "platform/random.h"
#include "platform/thread_messages.h"
#include "res/message_table.h"

namespace {

constexpr SecureRefusalEntry kRefusals[] = {
    {SecureRefusal::kClientNoResponse, 100, "No response from server", false, false},
    {SecureRefusal::kServerNoResponse, 100, "No response from client to challenge", false, false},
    {SecureRefusal::kClientShortChallenge, 101, "Protocol error", false, false},
    {SecureRefusal::kClientWrongResponse, 101, "Wrong response", false, false},
    {SecureRefusal::kClientShortVerdict, 101, "Bad Protocol", false, false},
    {SecureRefusal::kServerShortLogin, 101, "Bad Protocol", false, false},
    {SecureRefusal::kServerWrongCommand, 101, "Wrong command", false, false},
    {SecureRefusal::kWrongVersion, 102, "Wrong protocol version", false, false},
    {SecureRefusal::kWrongUserName, 105, "Wrong username", true, true},
    {SecureRefusal::kNoUserName, 106, "No username given", true, true},
    {SecureRefusal::kNoSuchUser, 107, "No such user", true, true},
    {SecureRefusal::kFailedPassword, 108, "User %s failed password", true, true},
    {SecureRefusal::kWrongClientType, 109, "Wrong client type", true, false},
    {SecureRefusal::kPortMismatch, 110, "Port mismatch disallowed - direct connection required",
     true, false},
    {SecureRefusal::kLoginsHeldBack, 108,
     "Too many failed logins from this address - refused without a check", true, false},
};

// A record's body is at most what one length byte counts; the four strings of a login at most
// that less the fixed bytes and their four terminators.
constexpr size_t kMaxRecordBody = 255;
constexpr size_t kLoginFixedBytes = 12;
constexpr size_t kMaxLoginStrings = kMaxRecordBody - kLoginFixedBytes;

// Offsets within a record's body (the bytes after its length byte).
constexpr size_t kProtocolAt = 0;
constexpr size_t kVersionAt = 1;
constexpr size_t kClientTypeAt = 2;
constexpr size_t kPortAt = 3;
constexpr size_t kLoginCommandAt = 7;
constexpr size_t kLoginStringsAt = 8;
constexpr size_t kChallengeCommandAt = 3;
constexpr size_t kChallengeTextAt = 4;
constexpr size_t kVerdictAt = 3;

constexpr char kRandomSourceMissing[] = "No random source for the login challenge";
constexpr char kLoginTooLong[] = "User name too long for a secure login";

BYTE At(const std::string& body, size_t offset) { return static_cast<BYTE>(body[offset]); }

// Takes the zero-ended string that starts at offset; FALSE when it does not end within body.
bool TakeString(const std::string& body, size_t& offset, std::string& out) {
  if (offset > body.size()) return false;
  const size_t end = body.find('\0', offset);
  if (end == std::string::npos) return false;
  out.assign(body, offset, end - offset);
  offset = end + 1;
  return true;
}

void AppendString(std::string& record, const std::string& text) {
  record += text;
  record += '\0';
}

// The whole record for a body of at most kMaxRecordBody bytes.
std::string WithLength(const std::string& body) {
  return std::string(1, static_cast<char>(body.size())) + body;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool EqualInConstantTime(const std::string& a, const std::string& b) {
  size_t difference = a.size() ^ b.size();
  const size_t length = std::max(a.size(), b.size());
  for (size_t k = 0; k < length; ++k) {
    const BYTE x = k < a.size() ? static_cast<BYTE>(a[k]) : 0;
    const BYTE y = k < b.size() ? static_cast<BYTE>(b[k]) : 0;
    difference |= static_cast<size_t>(x ^ y);
  }
  return difference == 0;
}

// Throws the refusal; on the server, the refusals of a failed login or a wrong peer are first
// answered with their verdict (a failed login after the delay).
[[noreturn]] void Refuse(R4Socket& socket, SecureRefusal refusal) {
  const SecureRefusalEntry& entry = SecureRefusalFor(refusal);
  if (entry.verdictFirst) {
    if (entry.failedLogin) Sleep(kSecureFailedLoginDelayMs);
    const std::string verdict = BuildSecureVerdict(static_cast<BYTE>(entry.code));
    try {
      socket.Send(verdict.data(), static_cast<int>(verdict.size()), 0);
    } catch (R4SocketException* e) {
      TakeSocketException(e);  // a peer that is gone still gets the refusal as the reason
    }
  }
  const std::string text = refusal == SecureRefusal::kFailedPassword
                               ? FormatString(entry.text, socket.LoginUser.c_str())
                               : std::string(entry.text);
  ThrowSocketException(entry.code, text);
}

enum class RecordRead { kComplete, kNothing, kShort };

// Reads one record's length byte and the body it counts.
RecordRead ReadRecord(R4Socket& socket, std::string& body) {
  BYTE length = 0;
  if (socket.ReceiveWithTimeout(&length, 1, 5000) != 1) return RecordRead::kNothing;
  body.assign(length, '\0');
  if (length == 0) return RecordRead::kComplete;
  const int got = socket.ReceiveWithTimeout(body.data(), length, 5000);
  return got == length ? RecordRead::kComplete : RecordRead::kShort;
}

// One direction's state inside a socket.
struct CipherDirection {
  BYTE* state;
  BYTE& i;
  BYTE& j;
};

CipherDirection SendDirection(R4Socket& socket) {
  return {socket.SendState, socket.SendI, socket.SendJ};
}
CipherDirection ReceiveDirection(R4Socket& socket) {
  return {socket.ReceiveState, socket.ReceiveI, socket.ReceiveJ};
}

// The key schedule: the state starts as the identity permutation and is stirred by the key
// repeated to 256 bytes in KeyScratch.
void ScheduleKey(R4Socket& socket, CipherDirection direction, const MD5Digest& key) {
  for (int k = 0; k < 256; ++k) {
    socket.KeyScratch[k] = key[k % kMD5DigestLength];
    direction.state[k] = static_cast<BYTE>(k);
  }
  BYTE j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<BYTE>(j + direction.state[k] + socket.KeyScratch[k]);
    std::swap(direction.state[k], direction.state[j]);
  }
  direction.i = 0;
  direction.j = 0;
}

// Applies the direction's key stream to length bytes of `from`, written to `to` (enciphering and
// deciphering are the same step): the output step of NextKeyByte, with the state's indices kept
// in registers for the whole buffer and stored back once.
void ApplyKeyStream(CipherDirection direction, const BYTE* __restrict from, BYTE* __restrict to,
                    int length) {
  BYTE* __restrict s = direction.state;
  unsigned i = direction.i;
  unsigned j = direction.j;
  for (int k = 0; k < length; ++k) {
    i = (i + 1) & 0xFF;
    const BYTE si = s[i];
    j = (j + si) & 0xFF;
    const BYTE sj = s[j];
    s[i] = sj;
    s[j] = si;
    to[k] = static_cast<BYTE>(from[k] ^ s[(si + sj) & 0xFF]);
  }
  direction.i = static_cast<BYTE>(i);
  direction.j = static_cast<BYTE>(j);
}

BYTE NextKeyByte(CipherDirection direction) {
  BYTE* s = direction.state;
  direction.i = static_cast<BYTE>(direction.i + 1);
  direction.j = static_cast<BYTE>(direction.j + s[direction.i]);
  std::swap(s[direction.i], s[direction.j]);
  return s[static_cast<BYTE>(s[direction.i] + s[direction.j])];
}

// Keys both directions of a socket whose login succeeded and switches the cipher on.
void StartCipher(R4Socket& socket, const std::string& sendKeyText,
                 const std::string& receiveKeyText) {
  CSecureChannel::InitSendCipher(socket, ComputeMD5(sendKeyText));
  CSecureChannel::InitReceiveCipher(socket, ComputeMD5(receiveKeyText));
  socket.CipherOn = TRUE;
}

// One line of the event log under the engine's service name.
void LogChannelEvent(const std::string& text) {
  HEVENTSOURCE source = RegisterEventSource("KorvaneEngine");
  if (source == nullptr) return;
  const char* strings[] = {text.c_str()};
  ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, EVMSG_TEXT, 1, strings);
  DeregisterEventSource(source);
}

// The server's login from the peer, under the socket's back-off: waits for the login's turn
// (no lock held, so other logins go on meanwhile) or refuses it at once when it has none.
void AwaitLoginTurn(R4Socket& socket, const std::string& peer) {
  if (socket.LoginThrottle == nullptr) return;
  const CLoginThrottle::Turn turn = socket.LoginThrottle->Admit(peer);
  if (!turn.given) Refuse(socket, SecureRefusal::kLoginsHeldBack);
  if (turn.waitMs != 0) Sleep(turn.waitMs);
}

// A failed login: counted against the peer's address (the event log says when that slows its
// logins down), then refused.
[[noreturn]] void RefuseLogin(R4Socket& socket, const std::string& peer, SecureRefusal refusal) {
  if (socket.LoginThrottle != nullptr) {
    const DWORD delay = socket.LoginThrottle->Failed(peer);
    if (delay != 0)
      LogChannelEvent(FormatString(
          "Logins from %s slowed after repeated failed logins: one answered every %u ms", peer.c_str(),
          static_cast<unsigned>(delay)));
  }
  Refuse(socket, refusal);
}

}  // namespace

std::string SecureVerdictText(int code, const std::string& user) {
  for (const SecureRefusalEntry& entry : kRefusals) {
    if (entry.code == code && entry.verdictFirst)
      return code == SecureRefusalFor(SecureRefusal::kFailedPassword).code
                 ? FormatString(entry.text, user.c_str())
                 : entry.text;
  }
  return "";
}

const SecureRefusalEntry& SecureRefusalFor(SecureRefusal refusal) {
  for (const SecureRefusalEntry& entry : kRefusals) {
    if (entry.refusal == refusal) return entry;
  }
  return kRefusals[0];  // every refusal has its row
}

// --- Records -------------------------------------------------------------------------------------

std::string BuildSecureChallenge(const std::string& challenge) {
  std::string body;
  body += static_cast<char>(kSecureProtocol);
  body += static_cast<char>(kSecureVersion);
  body += '\0';
  body += static_cast<char>(kSecureChallengeCommand);
  AppendString(body, challenge.substr(0, kMaxRecordBody - 5));
  return WithLength(body);
}

std::string BuildSecureLogin(const SecureLogin& login) {
  std::string body;
  body += static_cast<char>(login.protocol);
  body += static_cast<char>(login.version);
  body += static_cast<char>(login.clientType);
  for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((login.port >> shift) & 0xFF);
  body += static_cast<char>(login.command);
  AppendString(body, login.userName);
  AppendString(body, login.response);
  AppendString(body, login.computerName);
  AppendString(body, login.processUserName);
  return WithLength(body);
}

std::string BuildSecureVerdict(BYTE verdict) {
  return std::string{4, static_cast<char>(kSecureProtocol), static_cast<char>(kSecureVersion), 0,
                     static_cast<char>(verdict)};
}

bool FitSecureLogin(SecureLogin& login) {
  if (login.userName.find('\0') != std::string::npos) return false;
  const size_t essential = login.userName.size() + login.response.size();
  if (essential > kMaxLoginStrings) return false;
  // The machine names are for the peer's display only: cut them rather than refuse.
  auto cutTo = [](std::string& text, size_t room) {
    text = text.substr(0, std::min(text.find('\0'), room));
  };
  cutTo(login.computerName, kMaxLoginStrings - essential);
  cutTo(login.processUserName, kMaxLoginStrings - essential - login.computerName.size());
  return true;
}

bool ParseSecureLoginHeader(const std::string& body, SecureLogin& login) {
  if (body.size() < kLoginStringsAt) return false;
  login.protocol = At(body, kProtocolAt);
  login.version = At(body, kVersionAt);
  login.clientType = At(body, kClientTypeAt);
  login.port = 0;
  for (int k = 3; k >= 0; --k) login.port = (login.port << 8) | At(body, kPortAt + k);
  login.command = At(body, kLoginCommandAt);
  return true;
}

bool ParseSecureLoginStrings(const std::string& body, SecureLogin& login) {
  size_t offset = kLoginStringsAt;
  if (!TakeString(body, offset, login.userName) || !TakeString(body, offset, login.response))
    return false;
  if (body.size() <= kVersionAt || At(body, kVersionAt) < kSecureVersion) return true;
  return TakeString(body, offset, login.computerName) &&
         TakeString(body, offset, login.processUserName);
}

bool ParseSecureChallengeText(const std::string& body, std::string& challenge) {
  size_t offset = kChallengeTextAt;
  return TakeString(body, offset, challenge);
}

std::string SecureResponse(const std::string& challenge, const std::string& password) {
  const MD5Digest digest = ComputeMD5(challenge + password);
  std::string text;
  BytesToShortHex(text, digest.data(), digest.size());
  return text;
}

std::string NewSecureChallenge() {
  std::string digits;
  while (digits.size() < kSecureChallengeDigits) {
    BYTE pool[32];
    if (!FillRandom(pool, sizeof pool)) ThrowSocketException(0, kRandomSourceMissing);
    for (BYTE b : pool) {
      if (b >= 250) continue;  // keeps every digit equally likely
      const int digit = b % 10;
      if (digits.empty() && digit == 0) continue;  // a number's form: no leading zero
      digits += static_cast<char>('0' + digit);
      if (digits.size() == kSecureChallengeDigits) break;
    }
  }
  return digits;
}

// --- Handshakes ----------------------------------------------------------------------------------

CSecureChannel::CSecureChannel(SecurePasswordLookup findPassword)
    : findPassword_(std::move(findPassword)) {}

void CSecureChannel::ClientHandshake(R4Socket& socket) {
  socket.DisableAsync();
  socket.CipherOn = FALSE;

  std::string body;
  switch (ReadRecord(socket, body)) {
    case RecordRead::kNothing: Refuse(socket, SecureRefusal::kClientNoResponse);
    case RecordRead::kShort: Refuse(socket, SecureRefusal::kClientShortChallenge);
    case RecordRead::kComplete: break;
  }
  if (body.size() <= kChallengeCommandAt) Refuse(socket, SecureRefusal::kClientShortChallenge);
  if (At(body, kProtocolAt) != kSecureProtocol ||
      (socket.ClientType == kSecureClientConsole && At(body, kVersionAt) != kSecureVersion))
    Refuse(socket, SecureRefusal::kWrongVersion);
  if (At(body, kChallengeCommandAt) != kSecureChallengeCommand)
    Refuse(socket, SecureRefusal::kClientWrongResponse);
  std::string challenge;
  if (!ParseSecureChallengeText(body, challenge))
    Refuse(socket, SecureRefusal::kClientShortChallenge);
  socket.LoginChallenge = challenge;

  SecureLogin login;
  login.clientType = socket.ClientType;
  login.port = socket.GetLocalPort();
  login.userName = socket.LoginUser;
  login.response = SecureResponse(challenge, socket.LoginPassword);
  login.computerName = GetComputerName();
  login.processUserName = GetProcessUserName();
  if (!FitSecureLogin(login)) ThrowSocketException(0, kLoginTooLong);
  const std::string record = BuildSecureLogin(login);
  socket.Send(record.data(), static_cast<int>(record.size()), 0);

  switch (ReadRecord(socket, body)) {
    case RecordRead::kNothing: Refuse(socket, SecureRefusal::kClientNoResponse);
    case RecordRead::kShort: Refuse(socket, SecureRefusal::kClientShortVerdict);
    case RecordRead::kComplete: break;
  }
  if (body.size() <= kVerdictAt) Refuse(socket, SecureRefusal::kClientShortVerdict);
  if (At(body, kProtocolAt) != kSecureProtocol || At(body, kVersionAt) != kSecureVersion)
    Refuse(socket, SecureRefusal::kWrongVersion);
  if (At(body, kVerdictAt) != kSecureAccepted) ThrowSocketException(At(body, kVerdictAt));

  StartCipher(socket, challenge + socket.LoginUser + socket.LoginPassword,
              challenge + socket.LoginPassword + socket.LoginUser);
}

void CSecureChannel::ServerHandshake(R4Socket& socket) {
  socket.CipherOn = FALSE;
  socket.DisableAsync();
  socket.LoginChallenge = NewSecureChallenge();
  const std::string challenge = BuildSecureChallenge(socket.LoginChallenge);
  socket.Send(challenge.data(), static_cast<int>(challenge.size()), 0);

  std::string body;
  switch (ReadRecord(socket, body)) {
    case RecordRead::kNothing: Refuse(socket, SecureRefusal::kServerNoResponse);
    case RecordRead::kShort: Refuse(socket, SecureRefusal::kServerShortLogin);
    case RecordRead::kComplete: break;
  }
  SecureLogin login;
  if (!ParseSecureLoginHeader(body, login)) Refuse(socket, SecureRefusal::kServerShortLogin);

  if (login.clientType != socket.ClientType) {
    if (socket.ClientType == kSecureClientConsole && login.clientType == kSecureClientConsoleVariant)
      socket.ClientType = kSecureClientConsoleVariant;
    else
      Refuse(socket, SecureRefusal::kWrongClientType);
  }
  const bool versionFits =
      socket.ClientType == kSecureClientConsole
          ? login.protocol == kSecureProtocol && login.version == kSecureVersion
          : socket.ClientType != kSecureClientConsoleVariant || login.protocol == kSecureProtocol;
  if (!versionFits) Refuse(socket, SecureRefusal::kWrongVersion);
  // The client's own view of its port equals the one seen here only on a direct connection.
  if (socket.PortMustMatch && login.port != socket.GetPeerPort())
    Refuse(socket, SecureRefusal::kPortMismatch);
  if (login.command != kSecureLoginCommand) Refuse(socket, SecureRefusal::kServerWrongCommand);
  if (!ParseSecureLoginStrings(body, login)) Refuse(socket, SecureRefusal::kServerShortLogin);
  if (login.version >= kSecureVersion) {
    socket.PeerComputerName = login.computerName;
    socket.PeerUserName = login.processUserName;
  }

  // Every login that is checked waits its turn first, whatever its outcome, so that the time
  // of an answer tells nothing before the turn has come.
  const std::string peer = socket.LoginThrottle != nullptr ? socket.GetPeerAddress() : "";
  AwaitLoginTurn(socket, peer);
  if (socket.FixedUser) {
    if (login.userName != socket.LoginUser) RefuseLogin(socket, peer, SecureRefusal::kWrongUserName);
  } else {
    socket.LoginUser = login.userName;
    if (login.userName.empty()) RefuseLogin(socket, peer, SecureRefusal::kNoUserName);
    if (!findPassword_ || !findPassword_(login.userName, socket.LoginPassword))
      RefuseLogin(socket, peer, SecureRefusal::kNoSuchUser);
  }
  const std::string expected = SecureResponse(socket.LoginChallenge, socket.LoginPassword);
  if (!EqualInConstantTime(expected, login.response))
    RefuseLogin(socket, peer, SecureRefusal::kFailedPassword);
  if (socket.LoginThrottle != nullptr) socket.LoginThrottle->Succeeded(peer);

  const std::string accepted = BuildSecureVerdict(kSecureAccepted);
  socket.Send(accepted.data(), static_cast<int>(accepted.size()), 0);
  StartCipher(socket, socket.LoginChallenge + socket.LoginPassword + socket.LoginUser,
              socket.LoginChallenge + socket.LoginUser + socket.LoginPassword);
}

// --- Cipher --------------------------------------------------------------------------------------

void CSecureChannel::Encrypt(R4Socket& socket, const BYTE* source, int length) {
  ApplyKeyStream(SendDirection(socket), source, socket.CipherBuffer.get(), length);
}

void CSecureChannel::Decrypt(R4Socket& socket, BYTE* destination, int length) {
  ApplyKeyStream(ReceiveDirection(socket), socket.CipherBuffer.get(), destination, length);
}

void CSecureChannel::InitSendCipher(R4Socket& socket, const MD5Digest& key) {
  ScheduleKey(socket, SendDirection(socket), key);
}

void CSecureChannel::InitReceiveCipher(R4Socket& socket, const MD5Digest& key) {
  ScheduleKey(socket, ReceiveDirection(socket), key);
}

BYTE CSecureChannel::NextSendKeyByte(R4Socket& socket) { return NextKeyByte(SendDirection(socket)); }

BYTE CSecureChannel::NextReceiveKeyByte(R4Socket& socket) {
  return NextKeyByte(ReceiveDirection(socket));
}
