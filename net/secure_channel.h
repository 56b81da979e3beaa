// The secure channel: turns one TCP connection between two R4Socket ends into an authenticated,
// enciphered link (console to remote-administration service, engine to engine over a secured TCP
// mapping).
//
// Before any data the server end sends a challenge; the client logs in with a user name and the
// MD5 digest of challenge and password; the server checks the user and answers with a one-byte
// verdict. Both ends then key one stream cipher state per direction from MD5 digests of
// challenge, user name and password, and every later byte is enciphered.
//
// Records: one length byte N, then N bytes (N counts the bytes after the length byte); numbers
// are single bytes unless stated, strings end with a zero byte.
//   challenge (server to client): N, 1, 13, 0, 1, challenge text
//   login (client to server):     N, 1, 13, client type, local port (32-bit little-endian), 2,
//                                 user name, response, computer name, process user name
//   verdict (server to client):   4, 1, 13, 0, 4 accepted or the refusal code
// The response is MD5 (challenge + password) with each digest byte in lower-case hex without a
// leading zero (16 to 32 characters).
//
// Keys: the client's send key is MD5 (challenge + user + password) and its receive key MD5
// (challenge + password + user); the server's are the other way round. The cipher is RC4's key
// schedule and output step, each state starting from the identity permutation 0..255.
//
// The challenge is ten random decimal digits (the first not 0), so that no recorded login can be
// replayed; a failed login is answered only after a short delay. A server socket may also have
// a back-off of failed logins by client address (login_throttle.h): every login it checks then
// waits for its address's turn first. A server login that names no fixed user is checked against
// the password that the channel's look-up gives (framework/session_login.h has the one over the
// engine's account database).
#pragma once

#include <functional>
#include <string>

#include "net/r4_socket.h"
#include "platform/md5.h"

// SecureClientType: the kind of client a login names.
constexpr BYTE kSecureClientMappingLink = 1;   // a secured TCP-mapping link between engines
constexpr BYTE kSecureClientConsole = 2;       // an administration console
constexpr BYTE kSecureClientConsoleVariant = 3;  // a console variant a console server accepts

// The protocol and version bytes of every record, the record kinds and the accepted verdict.
constexpr BYTE kSecureProtocol = 1;
constexpr BYTE kSecureVersion = 13;
constexpr BYTE kSecureChallengeCommand = 1;
constexpr BYTE kSecureLoginCommand = 2;
constexpr BYTE kSecureAccepted = 4;

// How long a failed login waits before its verdict goes out.
constexpr DWORD kSecureFailedLoginDelayMs = 300;
// Digits of a challenge.
constexpr size_t kSecureChallengeDigits = 10;

// The failures of a handshake; each is thrown as an R4SocketException with its code and text.
enum class SecureRefusal {
  kClientNoResponse,      // 100 client: no challenge, or no verdict
  kServerNoResponse,      // 100 server: no login
  kClientShortChallenge,  // 101 client: challenge shorter than its length byte, or malformed
  kClientWrongResponse,   // 101 client: the record is not a challenge
  kClientShortVerdict,    // 101 client: verdict shorter than its length byte, or malformed
  kServerShortLogin,      // 101 server: login shorter than its length byte, or malformed
  kServerWrongCommand,    // 101 server: the record is not a login
  kWrongVersion,          // 102 both
  kWrongUserName,         // 105 server: not the one user this end takes
  kNoUserName,            // 106 server
  kNoSuchUser,            // 107 server
  kFailedPassword,        // 108 server
  kWrongClientType,       // 109 server
  kPortMismatch,          // 110 server
  kLoginsHeldBack,        // 108 server: the peer's logins are backed off too far to be checked
};

// One row of the refusal table.
struct SecureRefusalEntry {
  SecureRefusal refusal;
  int code;
  const char* text;       // "%s" in 108's text is the user name
  bool verdictFirst;      // the server sends the code as its verdict before it throws
  bool failedLogin;       // the verdict waits kSecureFailedLoginDelayMs
};
const SecureRefusalEntry& SecureRefusalFor(SecureRefusal refusal);
// What a server's verdict code says to the client that logged in as user ("No such user",
// "User bob failed password"); "" for a code that is no refusal of the table.
std::string SecureVerdictText(int code, const std::string& user);

// A login record's fields. The strings hold no zero byte.
struct SecureLogin {
  BYTE protocol = kSecureProtocol;
  BYTE version = kSecureVersion;
  BYTE clientType = 0;
  DWORD port = 0;
  BYTE command = kSecureLoginCommand;
  std::string userName;
  std::string response;
  std::string computerName;     // only with a version of 13 or more
  std::string processUserName;  // the same
};

// The challenge record: length byte, protocol, version, 0, challenge command, text, zero byte.
std::string BuildSecureChallenge(const std::string& challenge);
// The login record, the four strings as they stand (see FitSecureLogin for the limit).
std::string BuildSecureLogin(const SecureLogin& login);
// The five bytes of a verdict.
std::string BuildSecureVerdict(BYTE verdict);

// Makes the login fit one record (the four strings together at most 243 bytes) by shortening
// the process user name, then the computer name; FALSE when the user name and the response
// alone are too long, or when the user name holds a zero byte.
bool FitSecureLogin(SecureLogin& login);

// The fixed fields of a login record's body (the N bytes after the length byte): FALSE when the
// body is shorter than they are. The strings are left alone.
bool ParseSecureLoginHeader(const std::string& body, SecureLogin& login);
// The strings of a login body: the user name and the response, and with a version of 13 or more
// the computer name and the process user name. FALSE when a string does not end within the body.
bool ParseSecureLoginStrings(const std::string& body, SecureLogin& login);
// The challenge text of a challenge body: FALSE when the body has no challenge command's fields
// or the text does not end within it.
bool ParseSecureChallengeText(const std::string& body, std::string& challenge);

// MD5 (challenge + password) in the response's text form.
std::string SecureResponse(const std::string& challenge, const std::string& password);
// A fresh challenge: kSecureChallengeDigits random decimal digits, the first not 0.
std::string NewSecureChallenge();

// The password of the user of that name for a server login; false when there is no such user.
using SecurePasswordLookup = std::function<bool(const std::string& userName, std::string& password)>;

// The channel itself, working on the socket's own fields.
class CSecureChannel : public R4SecureChannel {
 public:
  // Without a look-up, every server login that names no fixed user is refused as "No such
  // user".
  explicit CSecureChannel(SecurePasswordLookup findPassword = nullptr);

  // The client's side: reads the challenge, logs in with LoginUser and LoginPassword, reads the
  // verdict and keys both directions (CipherOn). Throws the refusal, or the verdict's code.
  void ClientHandshake(R4Socket& socket) override;
  // The server's side: sends a challenge, checks the login against ClientType, PortMustMatch,
  // FixedUser with LoginUser and LoginPassword, or the channel's password look-up, answers with
  // the verdict and keys both directions (CipherOn). Throws the refusal.
  void ServerHandshake(R4Socket& socket) override;
  void Encrypt(R4Socket& socket, const BYTE* source, int length) override;
  void Decrypt(R4Socket& socket, BYTE* destination, int length) override;

  // The key schedule of one direction (a 16-byte key, an MD5 digest).
  static void InitSendCipher(R4Socket& socket, const MD5Digest& key);
  static void InitReceiveCipher(R4Socket& socket, const MD5Digest& key);
  // One output step of one direction.
  static BYTE NextSendKeyByte(R4Socket& socket);
  static BYTE NextReceiveKeyByte(R4Socket& socket);

 private:
  SecurePasswordLookup findPassword_;
};
