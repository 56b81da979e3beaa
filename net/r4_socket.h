// The engine's one socket class: every listener, every end of a session, every datagram socket of
// a UDP service and every outgoing connection. IPv4 only, stream or datagram. Every failure is
// thrown as a heap R4SocketException (see r4_socket_exception.h); the socket counts the bytes it
// moves and can carry the secure channel (net/secure_channel.h): a login, then every byte
// enciphered.
//
// Notifications: a socket belongs to its owner thread (OwnerThread, or the thread that creates or
// attaches it), which receives its events as the thread messages of platform/socket_messages.h
// with wParam = the socket; or, with a callback set (listeners), its events call the callback on
// the notification thread, the one thread that runs every callback of the process, one after
// another. Notifications are off after Create and Attach until the owner calls EnableAsync; the
// events follow Winsock's re-enabling rules (platform/socket_api.h).
//
// A socket object is used by its owner thread only (and by the notification thread in callback
// mode); another thread may Close it, which ends it at once for that thread and leaves the close
// of the descriptor to the owner.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "framework/serializable.h"
#include "net/r4_socket_exception.h"
#include "platform/socket_api.h"

class CLoginThrottle;
class R4Socket;

// A callback-mode socket's notification: (NotifyCallbackData, the socket, the FD_ event).
using R4SocketCallback = void (*)(void* data, R4Socket* socket, DWORD event);

// How Connect and ConnectAsync resolve a host that is not a dotted address: the address in host
// order, or a thrown R4SocketException* (code 10022, see ThrowHostLookupFailed).
using R4HostResolver = DWORD (*)(const std::string& host);

// The secure channel's part in a socket: the client handshake that Connect runs when the channel
// was requested, the server handshake of an accepting session, and the cipher of each direction.
// Sockets use the channel installed for the process (R4Socket::SetSecureChannel: the engine
// installs the one of net/secure_channel.h); without one a secure connection throws. The state
// it works on lives in the socket's fields.
class R4SecureChannel {
 public:
  virtual ~R4SecureChannel() = default;
  // Runs the client's side of the login; sets CipherOn when it succeeds, throws when not.
  virtual void ClientHandshake(R4Socket& socket) = 0;
  // Runs the server's side of the login; sets CipherOn when it succeeds, throws when not.
  virtual void ServerHandshake(R4Socket& socket) = 0;
  // Enciphers length bytes of source into socket.CipherBuffer with the send direction's state.
  virtual void Encrypt(R4Socket& socket, const BYTE* source, int length) = 0;
  // Deciphers length bytes of socket.CipherBuffer into destination with the receive direction's.
  virtual void Decrypt(R4Socket& socket, BYTE* destination, int length) = 0;
};

class R4Socket : public CObject {
  DECLARE_DYNAMIC(R4Socket)

 public:
  // What the cipher works on at a time: a relay's whole piece, so that an enciphered end sends
  // and receives 64 KiB per call as a plain end does.
  static constexpr int kCipherBufferSize = 65536;
  // The longest line ReadLine takes from the network, its line feed included.
  static constexpr size_t kMaxLineLength = 65536;

  R4Socket();
  // Closes the socket when it holds one (a failure is swallowed).
  ~R4Socket() override;
  R4Socket(const R4Socket&) = delete;
  R4Socket& operator=(const R4Socket&) = delete;

  // --- Life of a socket ---
  // A new socket of the type (SOCKET_STREAM or SOCKET_DATAGRAM), registered with the owner
  // thread or, when NotifyCallback is set, with the callback; notifications off.
  void Create(int type);
  // Binds to the port on the address text (inet_addr's forms) or, without one, on every
  // interface; a text that is not an address, 255.255.255.255 included, throws 10022.
  void Bind(UINT port, const char* address = nullptr);
  void Listen(int backlog);
  // The accepted connection's handle, for another R4Socket to Attach.
  SOCKET Accept();
  // As Accept, but INVALID_SOCKET when no connection waits on a non-blocking listener (no
  // exception: a listener that takes every waiting connection ends there each time).
  SOCKET AcceptIfWaiting();
  // Ends this side's sending: the peer reads the end after every byte sent before; receiving
  // goes on.
  void ShutdownSend();
  // Waits up to the time for something to read (data, the peer's end or an error): TRUE when
  // there is; FALSE when the time ran out; throws on a failure of the wait itself.
  BOOL WaitReadable(DWORD milliseconds);
  // Unregisters and closes the socket. A failure of WSAEWOULDBLOCK or WSAENOTSOCK keeps the
  // handle for a later Close unless dontLinger is set; any other failure forgets it and throws.
  void Close(BOOL dontLinger);

  // Blocking connect to a dotted address or a host name (SetHostResolver); runs the client
  // handshake when the secure channel was requested; sets Connected.
  virtual void Connect(const std::string& host, UINT port);
  // As Connect, but the connection must be made within the time (the handshake's reads have
  // bounds of their own); past it the connect throws 10060 ("Connection to Remote Host timed
  // out") and the socket is to be closed.
  void ConnectWithin(const std::string& host, UINT port, DWORD milliseconds);
  // The same blocking connect without the handshake, for a connection whose first bytes are an
  // upstream proxy's exchange (SOCKS 4, HTTP CONNECT): once that exchange has opened the way to
  // the target, the caller runs ClientHandshake when SecureRequested is set. Sets Connected.
  void ConnectToUpstream(const std::string& host, UINT port);
  // The same connect without waiting once notifications are on: the outcome arrives as
  // WM_SOCKET_CONNECT (or FD_CONNECT) with its Winsock error.
  virtual void ConnectAsync(const std::string& host, UINT port);
  // Adopts a handle (an accepted connection, or one another session hands over) and registers it
  // as Create does; notifications off. INVALID_SOCKET only lets go of the current one.
  virtual void Attach(SOCKET handle);

  // --- Data, secure-aware ---
  // Without the cipher one RawSend; with it every byte enciphered and sent. Flags 0 mean
  // SendFlags.
  virtual int Send(const void* buffer, int length, int flags = 0);
  virtual int SendTo(const void* buffer, int length, UINT port, const std::string& host);
  // Never blocks: what is waiting, at most length bytes; 0 when nothing is (or the peer ended).
  // With MSG_OOB: the out-of-band byte, or 0 when there is none.
  virtual int Receive(void* buffer, int length, int flags = 0);
  virtual int ReceiveFrom(void* buffer, int length, std::string& address, UINT& port);
  // Like Receive but leaves the bytes waiting; counts nothing and never deciphers.
  virtual int Peek(void* buffer, int length);

  // Called in callback mode when no NotifyCallback is set; they do nothing here.
  virtual void OnAccept(int errorCode);
  virtual void OnReceive(int errorCode);
  virtual void OnSend(int errorCode);
  virtual void OnClose(int errorCode);

  // --- Notification control ---
  // Takes effect at the next Create or Attach.
  void SetCallback(R4SocketCallback callback, void* data);
  // Stores the FD_ events to select; selects them at once when notifications are on.
  void SetAsyncEvents(DWORD events);
  // Selects EventMask (the socket becomes non-blocking).
  void EnableAsync();
  // Selects nothing and makes the socket blocking again.
  void DisableAsync();

  // --- Data, plain layer (used by the calls above and by the secure channel) ---
  // Blocks until every byte is taken; the notifications stay as they are (with them on, the
  // call waits for room itself and arms no FD_WRITE).
  int RawSend(const void* buffer, int length, int flags);
  // "0.0.0.0" and "255.255.255.255" send to the limited broadcast address; a host name is
  // looked up (failure: 10022).
  int RawSendTo(const void* buffer, int length, UINT port, const std::string& host);
  int RawReceive(void* buffer, int length, int flags);
  int RawReceiveFrom(void* buffer, int length, std::string& address, UINT& port);
  DWORD BytesAvailable();
  // Whether its notifications have shown the connection failed (see SocketKnownFailed).
  BOOL KnownFailed();
  void SetBroadcast(BOOL on);
  // Receives and sends only through the network device that holds the dotted address; the
  // socket is then bound to every address (see SocketBindToDeviceOf).
  void BindToDeviceOf(const std::string& address);
  void SetReuseAddress(BOOL on);
  // A listener whose clients speak first takes a connection once its first bytes have come
  // (see SocketSetAcceptAfterFirstBytes).
  void AcceptAfterFirstBytes(DWORD seconds);
  // A socket option by its Winsock level and number, its value in the Windows side's bytes
  // (platform/winsock_options.h); value holds kWinsockOptionValueMax bytes for the read, which
  // returns the bytes written.
  void SetWinsockOption(DWORD level, DWORD option, const BYTE* value, size_t length);
  size_t GetWinsockOption(DWORD level, DWORD option, BYTE* value);
  std::string GetLocalAddress();
  std::string GetPeerAddress();
  UINT GetLocalPort();
  UINT GetPeerPort();

  // Moves at most length of the bytes waiting here to `to` without copying them through the
  // process, every one taken by `to` before it returns; counted as this socket's received bytes
  // and `to`'s sent bytes. Returns the bytes moved, 0 when nothing waits (it never blocks), or
  // -1 when these bytes are to be copied instead (Receive and Send): either end enciphers, `to`
  // sends with flags of its own, or an urgent mark stands first. Failures are thrown; the pipe
  // is then to be closed.
  int SpliceTo(R4Socket& to, int length, SocketSplicePipe& pipe);

  // --- Built on these ---
  // printf-style text, sent without its terminator.
  int SendFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Sends the whole file from its start, in pieces of 64 KiB.
  void SendFile(std::FILE* file);
  // Reads one line (up to and including '\n', NUL bytes kept) into line, waiting in steps of
  // 10 ms for at most timeoutMs/10 steps while nothing arrives. Returns the line's length; when
  // the time runs out, the length of what came so far. A line longer than kMaxLineLength throws
  // (code 0), with the first kMaxLineLength bytes taken into line and the rest left waiting.
  // Clear-text sockets only: it sees the bytes as they are on the wire.
  int ReadLine(std::string& line, int timeoutMs);
  // Reads up to length bytes in pieces of 512, waiting for each 1 s per 100 bytes (plus 5 s for
  // the first); stops early when a wait runs out or the peer ends. Returns the bytes received,
  // which callers compare with what they asked for. The third argument changes nothing.
  int ReceiveWithTimeout(void* buffer, int length, int unused);

  // --- Secure channel ---
  // Asks for the channel: stores the login settings and allocates CipherBuffer. The channel's
  // code does the rest.
  void EnableSecureChannel(BYTE clientType, BOOL portMustMatch, BOOL fixedUser,
                           const std::string& userName, const std::string& password);
  // The client's login on a connected socket (Connect runs it itself); throws the refusal.
  void ClientHandshake();
  // The server's login on an accepted socket once it is attached; throws the refusal.
  void ServerHandshake();
  // Replaces the channel for the whole process; nullptr puts the built-in one back.
  static void SetSecureChannel(R4SecureChannel* channel);
  // Whether a channel is installed for the process.
  static bool IsSecureChannelInstalled();
  static void SetHostResolver(R4HostResolver resolver);

  // --- Fields ---
  std::atomic<SOCKET> SocketHandle{INVALID_SOCKET};  // read by other threads that end sessions
  DWORD OwnerThread = 0;  // 0: the thread that calls Create or Attach
  R4SocketCallback NotifyCallback = nullptr;
  void* NotifyCallbackData = nullptr;
  DWORD EventMask = 0;
  BOOL NotificationsOn = FALSE;
  // 1: notifications are switched on around a receive when they are off; 0: off when they are on.
  DWORD ReceiveMode = 1;
  // Flags of sends whose caller passes 0: 0, or MSG_DONTROUTE once bound to an outgoing interface.
  DWORD SendFlags = 0;
  std::atomic<BOOL> Connected{FALSE};
  std::atomic<DWORD> BytesSent{0};  // enciphered bytes once the cipher is on
  std::atomic<DWORD> BytesReceived{0};
  std::string PeerComputerName;
  std::string PeerUserName;

  // The secure channel's state; only the channel's code works on it.
  BOOL SecureRequested = FALSE;
  BOOL CipherOn = FALSE;
  BOOL FixedUser = FALSE;
  BOOL PortMustMatch = FALSE;
  std::unique_ptr<BYTE[]> CipherBuffer;  // kCipherBufferSize bytes once requested
  std::string LoginUser;
  std::string LoginPassword;
  std::string LoginChallenge;
  BYTE ClientType = 0;
  // The server end's back-off of failed logins by client address (nullptr: none); it outlives
  // the socket.
  CLoginThrottle* LoginThrottle = nullptr;
  BYTE SendI = 0;
  BYTE SendJ = 0;
  BYTE ReceiveI = 0;
  BYTE ReceiveJ = 0;
  BYTE ReceiveState[256] = {};
  BYTE SendState[256] = {};
  BYTE KeyScratch[256] = {};

 private:
  // The notification layer's callback for this object in callback mode.
  static void Notify(void* context, SOCKET s, SocketTag tag, DWORD event, int error);

  // Registers the handle as Create and Attach do; the tag, or throws.
  SocketTag Register(SOCKET handle);
  // The blocking connect that Connect and ConnectToUpstream share.
  void ConnectBlocking(const std::string& host, UINT port);
  // The address of a dotted text, else the resolver's.
  static DWORD ResolveTarget(const std::string& host);
  static R4SecureChannel& Channel();
  // With nothing counted as waiting: whether a receive with those flags is still to be made
  // because an empty datagram (or a datagram socket's error) waits; a peek never takes one.
  bool TakesEmptyDatagram(int flags);
  // The receive shared by RawReceive and Peek.
  int ReceiveWaiting(void* buffer, int length, int flags);
  // Whether a receive asks for the count of the bytes waiting first: when a count is known, for
  // a datagram socket, and when ReceiveMode switches notifications around the receive.
  // Otherwise ReceiveNow receives at once without waiting, which takes the same bytes in one
  // call less.
  bool ReceiveNeedsCount() const;
  // At most length bytes of what waits, 0 when nothing does or the peer has ended; a failed
  // connection with nothing left to read also gives 0, as a receive of the count would.
  int ReceiveNow(void* buffer, int length, int flags);
  // The bytes waiting, as the last BytesAvailable found them when no receive has taken any since
  // (only a receive of this object takes them, so at least that many still wait), else asked.
  DWORD KnownBytesAvailable();

  // The registration of SocketHandle; changed only by Create and Attach, so a call made with a
  // handle that another thread has just closed carries a tag that no longer passes.
  SocketTag tag_ = kNoSocketTag;
  bool callbackMode_ = false;  // tag_ is a callback registration of this object
  bool datagram_ = false;
  DWORD knownWaiting_ = 0;  // see KnownBytesAvailable; 0: ask the system
};
