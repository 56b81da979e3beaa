/*
 * Wraps one socket handle. The handle is registered with the notification layer, either for
 * callbacks into Notify or with the owner thread, and connect, accept, send and receive run over
 * it. The raw layer counts bytes, switches notifications around a receive as ReceiveMode asks, and
 * keeps the count of waiting bytes in knownWaiting_ between the count and the receive that uses
 * it. When CipherOn is set, the secure-aware layer passes data through the installed
 * R4SecureChannel using CipherBuffer. The channel and the host resolver are process-wide atomics
 * shared by all sockets, and failures are thrown as R4SocketException pointers.
 */
#include "net/r4_socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "platform/thread_messages.h"
#include "platform/winsock_options.h"

IMPLEMENT_DYNAMIC(R4Socket, CObject)

namespace {

constexpr char kWindowCreationFailed[] = "R4Socket callback window creation failed";
constexpr DWORD kBroadcastAddress = 0xFFFFFFFF;
constexpr UINT kMaxPort = 65535;
constexpr size_t kFileChunkSize = 65536;  // the system's allocation granularity
constexpr int kPeekSize = 255;
constexpr int kReadLineStepMs = 10;
// ReceiveWithTimeout takes at most this many bytes per wait. Each piece is allowed one second per
// whole hundred bytes, plus kFirstPieceExtraMs for the first piece.
constexpr int kReceivePiece = 512;
constexpr DWORD kFirstPieceExtraMs = 5000;

// Not owned here. Each send or receive reads it once through Channel(), so a call keeps one
// channel throughout.
std::atomic<R4SecureChannel*> g_secureChannel{nullptr};

// The default resolver, which SetHostResolver restores when it is given nullptr.
DWORD ResolveWithSystem(const std::string& host) {
  DWORD address = 0;
  if (!SocketLookupHost(host.c_str(), &address)) ThrowHostLookupFailed(host);
  return address;
}

std::atomic<R4HostResolver> g_hostResolver{&ResolveWithSystem};

// WSAEINVAL is also set as the last error, so a caller that reads WSAGetLastError sees the same
// code as the exception.
WORD CheckedPort(UINT port) {
  if (port > kMaxPort) {
    WSASetLastError(WSAEINVAL);
    ThrowSocketException(WSAEINVAL);
  }
  return static_cast<WORD>(port);
}

std::string DottedText(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

}  // namespace

R4Socket::R4Socket() = default;

// A destructor must not let an exception out, so a failing close goes to TakeSocketException.
// Close(TRUE) lets go of the handle in every path it takes.
R4Socket::~R4Socket() {
  if (SocketHandle != INVALID_SOCKET) {
    try {
      Close(TRUE);
    } catch (R4SocketException* e) {
      TakeSocketException(e);
    }
  }
}

void R4Socket::SetSecureChannel(R4SecureChannel* channel) { g_secureChannel = channel; }
bool R4Socket::IsSecureChannelInstalled() { return g_secureChannel != nullptr; }

void R4Socket::SetHostResolver(R4HostResolver resolver) {
  g_hostResolver = resolver != nullptr ? resolver : &ResolveWithSystem;
}

R4SecureChannel& R4Socket::Channel() {
  R4SecureChannel* channel = g_secureChannel;
  // A ciphered send or receive fails here when no channel is installed, instead of using plain
  // bytes.
  if (channel == nullptr) throw new R4SocketException(0, "No secure channel is installed");
  return *channel;
}

// A host that parses as a dotted address is used as it is; only text that does not parse goes to
// the installed resolver.
DWORD R4Socket::ResolveTarget(const std::string& host) {
  const DWORD address = SocketParseAddress(host.c_str());
  if (address != kSocketNoAddress) return address;
  return g_hostResolver.load()(host);
}

// --- Life of a socket ----------------------------------------------------------------------------

SocketTag R4Socket::Register(SOCKET handle) {
  // callbackMode_ is changed only after the registration succeeds.
  const SocketTag tag = NotifyCallback != nullptr ? SocketRegisterCallback(handle, &Notify, this)
                                                  : SocketRegisterThread(handle, OwnerThread);
  if (tag == kNoSocketTag) ThrowLastSocketError();
  callbackMode_ = NotifyCallback != nullptr;
  return tag;
}

void R4Socket::Create(int type) {
  // The socket is registered, but no events are selected until EnableAsync. Datagram sockets get
  // ReceiveMode 1, so a receive switches notifications on when they are off (see ReceiveWaiting).
  NotificationsOn = FALSE;
  if (!SocketStartNotifications()) ThrowSocketException(0, kWindowCreationFailed);
  SocketTag tag = kNoSocketTag;
  const bool callbackMode = NotifyCallback != nullptr;
  const SOCKET handle = SocketOpenRegistered(type, OwnerThread, callbackMode ? &Notify : nullptr,
                                             this, &tag);
  if (handle == INVALID_SOCKET) ThrowLastSocketError();
  callbackMode_ = callbackMode;
  datagram_ = type == SOCKET_DATAGRAM;
  if (datagram_) ReceiveMode = 1;
  knownWaiting_ = 0;
  tag_ = tag;
  // The handle is stored last, after every step that can throw.
  SocketHandle = handle;
}

void R4Socket::Attach(SOCKET handle) {
  // Takes over a handle, or only lets go of the old one when given INVALID_SOCKET. Datagram mode
  // and the known count describe the old handle, so they are reset. When registration fails, the
  // object holds no handle before the exception goes on.
  NotificationsOn = FALSE;
  // A callback registration names this object; it must not outlive the object's hold on it.
  if (callbackMode_ && SocketHandle != INVALID_SOCKET && SocketHandle != handle)
    SocketUnregister(SocketHandle, tag_);
  callbackMode_ = false;
  datagram_ = false;
  knownWaiting_ = 0;
  tag_ = kNoSocketTag;
  SocketHandle = handle;
  if (handle == INVALID_SOCKET) return;
  try {
    tag_ = Register(handle);
  } catch (R4SocketException*) {
    SocketHandle = INVALID_SOCKET;
    throw;
  }
  Connected = TRUE;
}

void R4Socket::Bind(UINT port, const char* address) {
  // No address means any local address. Text that does not parse is refused with WSAEINVAL rather
  // than bound to the no-address value.
  DWORD where = kSocketAnyAddress;
  if (address != nullptr) {
    where = SocketParseAddress(address);
    if (where == kSocketNoAddress) {
      WSASetLastError(WSAEINVAL);
      ThrowSocketException(WSAEINVAL);
    }
  }
  if (SocketBind(SocketHandle, tag_, where, CheckedPort(port)) != 0) ThrowLastSocketError();
}

void R4Socket::Listen(int backlog) {
  if (SocketListen(SocketHandle, tag_, backlog) != 0) ThrowLastSocketError();
}

SOCKET R4Socket::Accept() {
  const SOCKET accepted = SocketAccept(SocketHandle, tag_);
  if (accepted == INVALID_SOCKET) ThrowLastSocketError();
  return accepted;
}

SOCKET R4Socket::AcceptIfWaiting() {
  // For a non-blocking listener, INVALID_SOCKET with WSAEWOULDBLOCK means no connection waits; it
  // is returned, not thrown.
  const SOCKET accepted = SocketAccept(SocketHandle, tag_);
  if (accepted == INVALID_SOCKET && WSAGetLastError() != WSAEWOULDBLOCK) ThrowLastSocketError();
  return accepted;
}

void R4Socket::ConnectBlocking(const std::string& host, UINT port) {
  const DWORD address = ResolveTarget(host);
  if (SocketConnect(SocketHandle, tag_, address, CheckedPort(port)) != 0) ThrowLastSocketError();
}

void R4Socket::Connect(const std::string& host, UINT port) {
  ConnectBlocking(host, port);
  // The handshake runs before Connected is set, so a failed handshake throws while Connected is
  // unchanged.
  if (SecureRequested) ClientHandshake();
  Connected = TRUE;
}

void R4Socket::ConnectWithin(const std::string& host, UINT port, DWORD milliseconds) {
  const DWORD address = ResolveTarget(host);
  if (SocketConnectWithin(SocketHandle, tag_, address, CheckedPort(port), milliseconds) != 0)
    ThrowLastSocketError();
  if (SecureRequested) ClientHandshake();
  Connected = TRUE;
}

void R4Socket::ConnectToUpstream(const std::string& host, UINT port) {
  // Like Connect, but never runs the handshake, even when SecureRequested is set.
  ConnectBlocking(host, port);
  Connected = TRUE;
}

void R4Socket::ConnectAsync(const std::string& host, UINT port) {
  const DWORD address = ResolveTarget(host);
  // WSAEWOULDBLOCK means the connect is still in progress; the notifications tell when it
  // finishes, and Connected is not set here.
  if (SocketConnect(SocketHandle, tag_, address, CheckedPort(port)) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK)
    ThrowLastSocketError();
}

void R4Socket::ShutdownSend() {
  if (SocketShutdown(SocketHandle, tag_, SD_SEND) != 0) ThrowLastSocketError();
}

void R4Socket::Close(BOOL dontLinger) {
  const SOCKET handle = SocketHandle;
  if (handle == INVALID_SOCKET) return;
  // On success the handle is let go. WSAEWOULDBLOCK or WSAENOTSOCK with dontLinger FALSE keeps the
  // handle for another try; with TRUE the socket is set not to linger and is let go. Any other
  // error lets go of the handle before throwing, so a thrown close never leaves a handle in the
  // object.
  if (SocketClose(handle, tag_) == 0) {
    SocketHandle = INVALID_SOCKET;
    Connected = FALSE;
    return;
  }
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAENOTSOCK) {
    if (!dontLinger) return;  // a later Close tries again
    SocketSetDontLinger(handle, tag_);
    SocketHandle = INVALID_SOCKET;
    Connected = FALSE;
    return;
  }
  SocketHandle = INVALID_SOCKET;
  Connected = FALSE;
  ThrowSocketException(error);
}

// --- Notification --------------------------------------------------------------------------------

void R4Socket::Notify(void* context, SOCKET s, SocketTag tag, DWORD event, int error) {
  R4Socket* self = static_cast<R4Socket*>(context);
  try {
    // A notification can arrive after the object has let go of its handle; nothing else holds that
    // handle then, so it is closed here.
    if (self->SocketHandle == INVALID_SOCKET) {
      SocketClose(s, tag);  // the object let go of it: an orphan
      return;
    }
    // With a callback set, the callback gets every event and the virtual handlers are not called.
    if (self->NotifyCallback != nullptr) {
      self->NotifyCallback(self->NotifyCallbackData, self, event);
      return;
    }
    switch (event) {
      case FD_ACCEPT: self->OnAccept(error); break;
      case FD_READ: self->OnReceive(error); break;
      case FD_WRITE: self->OnSend(error); break;
      case FD_CLOSE: self->OnClose(error); break;
      default: break;
    }
  } catch (R4SocketException* e) {
    // Exceptions must not leave the notification, so they are handed over here.
    TakeSocketException(e);
  }
}

// The default handlers do nothing; a subclass overrides the ones it needs.
void R4Socket::OnAccept(int) {}
void R4Socket::OnReceive(int) {}
void R4Socket::OnSend(int) {}
void R4Socket::OnClose(int) {}

void R4Socket::SetCallback(R4SocketCallback callback, void* data) {
  NotifyCallback = callback;
  NotifyCallbackData = data;
}

void R4Socket::SetAsyncEvents(DWORD events) {
  // The mask is always stored, but the selection is redone only when notifications are on and the
  // mask changed. A mask set earlier takes effect at EnableAsync.
  const bool changed = events != EventMask;
  EventMask = events;
  if (NotificationsOn && changed && WSAAsyncSelect(SocketHandle, tag_, EventMask) != 0)
    ThrowLastSocketError();
}

void R4Socket::EnableAsync() {
  if (NotificationsOn) return;
  if (WSAAsyncSelect(SocketHandle, tag_, EventMask) != 0) ThrowLastSocketError();
  NotificationsOn = TRUE;
}

void R4Socket::DisableAsync() {
  if (!NotificationsOn) return;
  if (WSAAsyncSelect(SocketHandle, tag_, 0) != 0) ThrowLastSocketError();
  // Switching off also sets blocking mode, so receives made while off wait for data.
  if (SocketSetBlocking(SocketHandle, tag_, TRUE) != 0) ThrowLastSocketError();
  NotificationsOn = FALSE;
}

// --- Data, plain layer ---------------------------------------------------------------------------

int R4Socket::RawSend(const void* buffer, int length, int flags) {
  if (length == 0) return 0;
  // Every byte is taken before the call returns. A socket with notifications on keeps its
  // selection and waits for room itself, as one switched off for the call would block.
  const int sent = SocketSendAll(SocketHandle, tag_, buffer, length,
                                 flags != 0 ? flags : static_cast<int>(SendFlags));
  if (sent == SOCKET_ERROR) ThrowLastSocketError();
  BytesSent += static_cast<DWORD>(sent);
  return sent;
}

int R4Socket::SpliceTo(R4Socket& to, int length, SocketSplicePipe& pipe) {
  // Returns -1 when the caller must copy by hand: either side is ciphered, the target has send
  // flags, either side is a datagram socket, or the platform answers WSAEOPNOTSUPP. Returns 0 when
  // the socket is closed, length is not positive, or nothing waits. At most the smaller of length
  // and the count waiting is moved.
  if (CipherOn || to.CipherOn || to.SendFlags != 0 || datagram_ || to.datagram_) return -1;
  if (SocketHandle == INVALID_SOCKET || length <= 0) return 0;
  const DWORD waiting = KnownBytesAvailable();
  if (waiting == 0) return 0;
  knownWaiting_ = 0;
  int taken = 0;
  int given = 0;
  const int result = SocketSplice(SocketHandle, tag_, to.SocketHandle, to.tag_,
                                  static_cast<int>(std::min<DWORD>(static_cast<DWORD>(length), waiting)),
                                  &pipe, &taken, &given);
  // The error is read before the counters change, and the counters take the bytes moved even when
  // the splice failed.
  const int error = WSAGetLastError();
  BytesReceived += static_cast<DWORD>(taken);
  to.BytesSent += static_cast<DWORD>(given);
  if (result == SOCKET_ERROR) {
    if (error == WSAEOPNOTSUPP) return -1;
    ThrowSocketException(error);
  }
  return taken;
}

int R4Socket::RawSendTo(const void* buffer, int length, UINT port, const std::string& host) {
  if (length == 0) return 0;
  DWORD address;
  // Both texts are sent to the broadcast address. Other hosts are parsed, then looked up by the
  // system; the installed resolver is not used here.
  if (host == "0.0.0.0" || host == "255.255.255.255") {
    address = kBroadcastAddress;
  } else {
    address = SocketParseAddress(host.c_str());
    if (address == kSocketNoAddress && !SocketLookupHost(host.c_str(), &address))
      ThrowHostLookupFailed(host);
  }
  const int sent = SocketSendTo(SocketHandle, tag_, buffer, length, static_cast<int>(SendFlags),
                                address, CheckedPort(port));
  if (sent == SOCKET_ERROR) ThrowLastSocketError();
  BytesSent += static_cast<DWORD>(sent);
  return sent;
}

// Switches notifications around one receive by ReceiveMode and puts them back afterwards.
int R4Socket::ReceiveWaiting(void* buffer, int length, int flags) {
  const bool wasOn = NotificationsOn;
  // ReceiveMode 0 with notifications on switches them off for the receive. ReceiveMode 1 with them
  // off switches them on. The other two cases leave them as they are.
  const bool toggle = ReceiveMode == 0 ? wasOn : !wasOn;
  if (toggle) {
    if (wasOn)
      DisableAsync();
    else
      EnableAsync();
  }
  const int got = SocketRecv(SocketHandle, tag_, buffer, length, flags);
  // Read at once, because restoring notifications below makes calls that can change the last
  // error.
  const int error = WSAGetLastError();
  if (toggle) {
    try {
      if (wasOn)
        EnableAsync();
      else
        DisableAsync();
    } catch (R4SocketException* e) {
      // If the receive worked, a failure to restore is thrown. If the receive had failed, the
      // restore failure is dropped so the receive's own error is thrown below.
      if (got != SOCKET_ERROR) throw;
      TakeSocketException(e);
    }
  }
  if (got == SOCKET_ERROR) {
    if (error == WSAEWOULDBLOCK) return 0;
    ThrowSocketException(error);
  }
  return got;
}

int R4Socket::RawReceive(void* buffer, int length, int flags) {
  if (SocketHandle == INVALID_SOCKET || length <= 0) return 0;
  int got;
  // A stream with no known count and no switch to make receives in one call, without counting
  // first.
  if (!(flags & MSG_OOB) && !ReceiveNeedsCount()) {
    got = ReceiveNow(buffer, length, flags);
    BytesReceived += static_cast<DWORD>(got);
    return got;
  }
  const DWORD waiting = (flags & MSG_OOB) ? 0 : KnownBytesAvailable();
  knownWaiting_ = 0;  // the receive below takes some
  if (flags & MSG_OOB) {
    // The urgent byte is not among the bytes waiting, and asking for it never blocks: no
    // urgent data gives an error, read here as nothing.
    got = SocketRecv(SocketHandle, tag_, buffer, length, flags);
    if (got == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEINVAL || error == WSAEWOULDBLOCK) return 0;
      ThrowSocketException(error);
    }
  } else {
    // An empty datagram also shows as nothing waiting; left in place it would stand before
    // every later datagram and no further FD_READ would come, so it is taken out (a peek
    // leaves it).
    if (waiting == 0 && !TakesEmptyDatagram(flags)) return 0;
    // With a count, no more than the waiting bytes is asked for, so a blocking receive does not
    // wait for more. For example, length 100 with 40 waiting asks for 40. Only the empty-datagram
    // case asks for the full length.
    const DWORD asked =
        waiting == 0 ? static_cast<DWORD>(length) : std::min<DWORD>(static_cast<DWORD>(length), waiting);
    got = ReceiveWaiting(buffer, static_cast<int>(asked), flags);
  }
  BytesReceived += static_cast<DWORD>(got);
  return got;
}

bool R4Socket::TakesEmptyDatagram(int flags) {
  // TRUE only for a datagram socket that is not peeking and that a zero-timeout check shows
  // readable although the count was 0.
  return datagram_ && !(flags & MSG_PEEK) && SocketWaitReadable(SocketHandle, tag_, 0) == 1;
}

bool R4Socket::ReceiveNeedsCount() const {
  // A count is needed when one is already known, for datagrams, and whenever the receive will
  // switch notifications.
  const bool toggles = ReceiveMode == 0 ? NotificationsOn : !NotificationsOn;
  return knownWaiting_ != 0 || datagram_ || toggles;
}

int R4Socket::ReceiveNow(void* buffer, int length, int flags) {
  const int got = SocketRecvNow(SocketHandle, tag_, buffer, length, flags);
  if (got != SOCKET_ERROR) return got;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  // A stream fails a receive only when no byte waits (the bytes that came before a reset are
  // received first), which a receive of the count reads as nothing; the end is the
  // notifications' to tell. One that is not connected is asked, as the count of a listener
  // fails.
  if (error != WSAENOTCONN || BytesAvailable() == 0) return 0;
  ThrowSocketException(error);
}

int R4Socket::Peek(void* buffer, int length) {
  if (SocketHandle == INVALID_SOCKET || length <= 0) return 0;
  // The peek takes no bytes, so the known count stays for the next receive.
  const DWORD waiting = KnownBytesAvailable();  // a peek leaves them waiting
  if (waiting == 0) return 0;
  return ReceiveWaiting(buffer, std::min<DWORD>(static_cast<DWORD>(length), waiting), MSG_PEEK);
}

int R4Socket::RawReceiveFrom(void* buffer, int length, std::string& address, UINT& port) {
  if (SocketHandle == INVALID_SOCKET) return 0;
  DWORD from = 0;
  WORD fromPort = 0;
  int got = 0;
  if (datagram_) {
    // One call, which tells by itself a datagram (an empty one too, taken out) from nothing
    // waiting: no count of the bytes waiting first.
    knownWaiting_ = 0;
    got = SocketRecvFromNow(SocketHandle, tag_, buffer, length, 0, &from, &fromPort);
  } else {
    const DWORD waiting = KnownBytesAvailable();
    knownWaiting_ = 0;  // the receive below takes a datagram
    // An empty datagram also shows as nothing waiting: it is taken out (see RawReceive).
    if (waiting == 0 && !TakesEmptyDatagram(0)) return 0;
    got = SocketRecvFrom(SocketHandle, tag_, buffer, length, 0, &from, &fromPort);
  }
  if (got == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    ThrowLastSocketError();
  }
  // The sender is reported even for a zero-byte datagram.
  FormatDottedAddress(from, address);
  port = fromPort;
  BytesReceived += static_cast<DWORD>(got);
  return got;
}

BOOL R4Socket::KnownFailed() { return SocketKnownFailed(SocketHandle, tag_); }

DWORD R4Socket::BytesAvailable() {
  // Cleared before asking, so a failed count leaves no old value.
  knownWaiting_ = 0;
  DWORD waiting = 0;
  if (SocketBytesAvailable(SocketHandle, tag_, &waiting) != 0) ThrowLastSocketError();
  knownWaiting_ = waiting;
  return waiting;
}

DWORD R4Socket::KnownBytesAvailable() {
  // A known count of 0 is never relied on; it is asked for again.
  return knownWaiting_ != 0 ? knownWaiting_ : BytesAvailable();
}

void R4Socket::SetBroadcast(BOOL on) {
  if (SocketSetBroadcast(SocketHandle, tag_, on) != 0) ThrowLastSocketError();
}

void R4Socket::BindToDeviceOf(const std::string& address) {
  if (SocketBindToDeviceOf(SocketHandle, tag_, SocketParseAddress(address.c_str())) != 0)
    ThrowLastSocketError();
}

void R4Socket::SetReuseAddress(BOOL on) {
  if (SocketSetReuseAddress(SocketHandle, tag_, on) != 0) ThrowLastSocketError();
}

void R4Socket::AcceptAfterFirstBytes(DWORD seconds) {
  if (SocketSetAcceptAfterFirstBytes(SocketHandle, tag_, seconds) != 0) ThrowLastSocketError();
}

void R4Socket::SetWinsockOption(DWORD level, DWORD option, const BYTE* value, size_t length) {
  if (SocketSetWinsockOption(SocketHandle, tag_, level, option, value, length) != 0)
    ThrowLastSocketError();
}

size_t R4Socket::GetWinsockOption(DWORD level, DWORD option, BYTE* value) {
  // Returns the option's length as the platform reports it.
  size_t length = 0;
  if (SocketGetWinsockOption(SocketHandle, tag_, level, option, value, &length) != 0)
    ThrowLastSocketError();
  return length;
}

std::string R4Socket::GetLocalAddress() {
  DWORD address = 0;
  if (SocketGetLocalAddress(SocketHandle, tag_, &address, nullptr) != 0) ThrowLastSocketError();
  return DottedText(address);
}

std::string R4Socket::GetPeerAddress() {
  DWORD address = 0;
  if (SocketGetPeerAddress(SocketHandle, tag_, &address, nullptr) != 0) ThrowLastSocketError();
  return DottedText(address);
}

UINT R4Socket::GetLocalPort() {
  WORD port = 0;
  if (SocketGetLocalAddress(SocketHandle, tag_, nullptr, &port) != 0) ThrowLastSocketError();
  return port;
}

UINT R4Socket::GetPeerPort() {
  WORD port = 0;
  if (SocketGetPeerAddress(SocketHandle, tag_, nullptr, &port) != 0) ThrowLastSocketError();
  return port;
}

// --- Data, secure-aware --------------------------------------------------------------------------

int R4Socket::Send(const void* buffer, int length, int flags) {
  // A ciphered send goes in pieces of kCipherBufferSize. Each piece is enciphered into
  // CipherBuffer and sent until all of it is out, and the caller's full length is returned.
  if (!CipherOn) return RawSend(buffer, length, flags);
  R4SecureChannel& channel = Channel();
  const BYTE* bytes = static_cast<const BYTE*>(buffer);
  for (int done = 0; done < length;) {
    const int piece = std::min(kCipherBufferSize, length - done);
    channel.Encrypt(*this, bytes + done, piece);
    // Each byte is enciphered once: what a send leaves of the piece goes out next as it is.
    for (int sent = 0; sent < piece;) sent += RawSend(CipherBuffer.get() + sent, piece - sent, flags);
    done += piece;
  }
  return length;
}

int R4Socket::SendTo(const void* buffer, int length, UINT port, const std::string& host) {
  if (!CipherOn) return RawSendTo(buffer, length, port, host);
  R4SecureChannel& channel = Channel();
  const BYTE* bytes = static_cast<const BYTE*>(buffer);
  for (int done = 0; done < length;) {
    const int piece = std::min(kCipherBufferSize, length - done);
    channel.Encrypt(*this, bytes + done, piece);
    for (int sent = 0; sent < piece;)
      sent += RawSendTo(CipherBuffer.get() + sent, piece - sent, port, host);
    done += piece;
  }
  return length;
}

int R4Socket::Receive(void* buffer, int length, int flags) {
  if (!CipherOn) return RawReceive(buffer, length, flags);
  R4SecureChannel& channel = Channel();
  // At most kCipherBufferSize ciphered bytes are taken per call. Decrypt is given the caller's
  // buffer and the count received.
  const int got = RawReceive(CipherBuffer.get(), std::min(length, kCipherBufferSize), flags);
  if (got > 0) channel.Decrypt(*this, static_cast<BYTE*>(buffer), got);
  return got;
}

int R4Socket::ReceiveFrom(void* buffer, int length, std::string& address, UINT& port) {
  if (!CipherOn) return RawReceiveFrom(buffer, length, address, port);
  R4SecureChannel& channel = Channel();
  const int got =
      RawReceiveFrom(CipherBuffer.get(), std::min(length, kCipherBufferSize), address, port);
  if (got > 0) channel.Decrypt(*this, static_cast<BYTE*>(buffer), got);
  return got;
}

// --- Built on these ------------------------------------------------------------------------------

int R4Socket::SendFormatted(const char* format, ...) {
  // The text goes through Send, so it is enciphered when the cipher is on.
  std::string text;
  va_list args;
  va_start(args, format);
  FormatString(text, format, args);
  va_end(args);
  return Send(text.data(), static_cast<int>(text.size()), 0);
}

void R4Socket::SendFile(std::FILE* file) {
  // Sends the file from its start in chunks of kFileChunkSize; a read of 0 bytes, at the end or on
  // an error, stops it.
  std::vector<BYTE> chunk(kFileChunkSize);
  std::fseek(file, 0, SEEK_SET);
  for (;;) {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
    if (got == 0) break;
    Send(chunk.data(), static_cast<int>(got), 0);
  }
}

int R4Socket::ReadLine(std::string& line, int timeoutMs) {
  // Polls in 10 ms steps, up to timeoutMs/10 of them; for example 1000 gives 100 steps, and under
  // 10 returns 0 at once. Only sleeps and empty peeks use up steps, so a steady flow with no line
  // feed is read until the length limit. The line keeps its line feed.
  line.clear();
  const int steps = timeoutMs / kReadLineStepMs;
  if (steps <= 0) return 0;
  int waited = 0;
  char piece[kPeekSize];
  while (waited < steps) {
    if (BytesAvailable() == 0) {
      while (waited < steps) {
        ++waited;
        Sleep(kReadLineStepMs);
        if (BytesAvailable() != 0) break;
      }
    }
    const int peeked = Peek(piece, kPeekSize);
    if (peeked <= 0) {
      // Counted as a step, so that a socket that shows bytes it will not give cannot hold us.
      if (waited < steps) ++waited;
      continue;
    }
    const char* lineFeed = static_cast<const char*>(std::memchr(piece, '\n', peeked));
    size_t take = lineFeed != nullptr ? static_cast<size_t>(lineFeed - piece + 1)
                                      : static_cast<size_t>(peeked);
    const bool tooLong = line.size() + take > kMaxLineLength;
    // For example, with kMaxLineLength minus 3 bytes held and 10 peeked, only 3 are appended and
    // received before the throw.
    if (tooLong) take = kMaxLineLength - line.size();
    line.append(piece, take);
    Receive(piece, static_cast<int>(take), 0);
    if (tooLong)
      ThrowSocketException(0, FormatString("Line longer than %u bytes",
                                           static_cast<unsigned>(kMaxLineLength)));
    if (lineFeed != nullptr) return static_cast<int>(line.size());
  }
  return static_cast<int>(line.size());
}

BOOL R4Socket::WaitReadable(DWORD milliseconds) {
  const int ready = SocketWaitReadable(SocketHandle, tag_, milliseconds);
  if (ready == SOCKET_ERROR) ThrowLastSocketError();
  return ready == 1;
}

int R4Socket::ReceiveWithTimeout(void* buffer, int length, int) {
  // Switches notifications off so the waits and receives block, and switches them back on only if
  // they were on, also when an exception leaves. For example, 1200 bytes are read as 512 (waited
  // 10000 ms), 512 (5000 ms), then 176 (1000 ms). A later piece under 100 bytes gets a zero wait.
  // The loop stops early on a timeout or an empty receive and returns what it got.
  if (length <= 0) return 0;
  const bool wasOn = NotificationsOn;
  DisableAsync();
  BYTE* bytes = static_cast<BYTE*>(buffer);
  int got = 0;
  try {
    for (bool first = true; got < length; first = false) {
      const int piece = std::min(kReceivePiece, length - got);
      const DWORD wait = static_cast<DWORD>(piece / 100) * 1000 + (first ? kFirstPieceExtraMs : 0);
      if (!WaitReadable(wait)) break;
      const int n = Receive(bytes + got, piece, 0);
      if (n == 0) break;  // readable with nothing to take: the peer has ended
      got += n;
    }
  } catch (R4SocketException*) {
    if (wasOn) {
      try {
        EnableAsync();
      } catch (R4SocketException* e) {
        TakeSocketException(e);
      }
    }
    throw;
  }
  if (wasOn) EnableAsync();
  return got;
}

// --- Secure channel ------------------------------------------------------------------------------

void R4Socket::EnableSecureChannel(BYTE clientType, BOOL portMustMatch, BOOL fixedUser,
                                   const std::string& userName, const std::string& password) {
  // Stores the login settings for the channel's handshake and marks the socket so that Connect and
  // ConnectWithin run ClientHandshake. The cipher buffer is made once and kept.
  ClientType = clientType;
  PortMustMatch = portMustMatch;
  FixedUser = fixedUser;
  LoginUser = userName;
  LoginPassword = password;
  SecureRequested = TRUE;
  if (!CipherBuffer) CipherBuffer = std::make_unique<BYTE[]>(kCipherBufferSize);
}

void R4Socket::ClientHandshake() {
  // CipherBuffer is made first if it is missing, so a socket that never called EnableSecureChannel
  // can still take a handshake. Channel() throws when no channel is installed.
  if (!CipherBuffer) CipherBuffer = std::make_unique<BYTE[]>(kCipherBufferSize);
  Channel().ClientHandshake(*this);
}

void R4Socket::ServerHandshake() {
  if (!CipherBuffer) CipherBuffer = std::make_unique<BYTE[]>(kCipherBufferSize);
  Channel().ServerHandshake(*this);
}
