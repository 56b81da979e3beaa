// The engine's sockets: IPv4 stream and datagram sockets on the system's own, with the calls and
// the asynchronous notification that the socket class is written against. Addresses are 32-bit
// IPv4 addresses in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d), ports in host order.
//
// Every call returns SOCKET_ERROR (or INVALID_SOCKET) on failure and leaves a Winsock error number
// in WSAGetLastError(). Descriptors are close-on-exec; sends never raise SIGPIPE; stream sockets
// are bound with SO_REUSEADDR, as listeners need (it never lets two listeners share a port).
//
// A socket is registered with the thread that owns it, or with a callback, and each registration
// has a tag (see socket_notifier.h for why). Every call that names a socket takes the tag it was
// registered with and fails with WSAENOTSOCK when that registration no longer holds the number;
// kNoSocketTag skips that check (for a socket that was never registered).
//
// WSAAsyncSelect turns the socket's network events into notifications, with Winsock's re-enabling
// rules: FD_READ is given once and again only after a receive (a peek counts) while data is still
// waiting; FD_OOB likewise after a receive with MSG_OOB; FD_ACCEPT once and again after an accept;
// FD_WRITE when the connection is made or the selection is made on a connected socket, and then
// only after a send has failed with WSAEWOULDBLOCK; FD_CONNECT once when a non-blocking connect
// finishes, with its Winsock error; FD_CLOSE exactly once per registration, when the peer has
// ended the connection and every byte it sent before has been received (or at once when FD_READ
// is not selected). A thread-mode socket's events arrive at its owner thread as the messages of
// socket_messages.h; a callback-mode socket's events call its callback on the notification thread.
// A message that still waits in the owner's queue when its registration ends (SocketClose,
// closesocket, SocketUnregister, a new registration of the number) is never handed out, so a
// socket that takes the number later sees only its own events.
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket_error_codes.h"
#include "platform/win_types.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Socket types.
constexpr int SOCKET_STREAM = 1;
constexpr int SOCKET_DATAGRAM = 2;

// Network events of WSAAsyncSelect.
constexpr DWORD FD_READ = 0x01;
constexpr DWORD FD_WRITE = 0x02;
constexpr DWORD FD_OOB = 0x04;
constexpr DWORD FD_ACCEPT = 0x08;
constexpr DWORD FD_CONNECT = 0x10;
constexpr DWORD FD_CLOSE = 0x20;

// Flags of the send and receive calls. Linux defines the same names with the same values; a file
// that includes both includes the system's header first.
#ifndef MSG_OOB
enum : int { MSG_OOB = 0x01, MSG_PEEK = 0x02, MSG_DONTROUTE = 0x04 };
#endif

// SocketShutdown's directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// The address that binds to every interface, and what SocketParseAddress gives for a text that
// is not an address.
constexpr DWORD kSocketAnyAddress = 0;
constexpr DWORD kSocketNoAddress = 0xFFFFFFFF;

// A registration's tag; never 0 for a registered socket.
using SocketTag = uint64_t;
constexpr SocketTag kNoSocketTag = 0;

// The callback of a callback-mode socket: called on the notification thread with the socket, its
// tag, the FD_ event and, for FD_CONNECT, the Winsock error of the connect (else 0).
using SocketNotifyFunction = void (*)(void* context, SOCKET s, SocketTag tag, DWORD event,
                                      int error);

// Starts the notification thread unless it runs already; FALSE when it cannot be started.
BOOL SocketStartNotifications();

// A new socket of the type, not registered, in blocking mode.
SOCKET SocketOpen(int type);

// SocketOpen and a registration in one (SocketRegisterCallback's when the function is set, else
// SocketRegisterThread's), which starts from what it knows of the new socket instead of asking
// the system. INVALID_SOCKET on failure, with nothing left open; *tag gets the tag.
SOCKET SocketOpenRegistered(int type, DWORD ownerThreadId, SocketNotifyFunction function,
                            void* context, SocketTag* tag);

// Registers the socket with its owner thread (0: the calling thread), with nothing selected; an
// earlier registration of the number (a socket handed over by another thread) is replaced and its
// selection dropped. Returns the tag, or kNoSocketTag with WSAENOTSOCK for a number that is not an
// open socket.
SocketTag SocketRegisterThread(SOCKET s, DWORD ownerThreadId);
// The same for callback mode.
SocketTag SocketRegisterCallback(SOCKET s, SocketNotifyFunction function, void* context);
// Drops the registration without closing the socket.
void SocketUnregister(SOCKET s, SocketTag tag);

// Unregisters and closes the socket. Called by another thread than the owner of a thread-mode
// socket, it shuts the socket down at once and leaves the close to the owner thread (see
// socket_notifier.h); either way the caller is done with the socket when this returns. A
// callback-mode socket closed by another thread than the notification thread is closed once no
// callback for it is running: a callback must not wait for a lock that such a closer holds.
int SocketClose(SOCKET s, SocketTag tag);
// Closes a socket by number alone: only one registered to the calling thread (such as one it
// accepted and handed to no one), since any other number may already belong to someone else.
int closesocket(SOCKET s);

// Selects the events (0: none) and makes the socket non-blocking; see the top of this file.
int WSAAsyncSelect(SOCKET s, SocketTag tag, DWORD events);
int SocketSetBlocking(SOCKET s, SocketTag tag, BOOL blocking);

int SocketBind(SOCKET s, SocketTag tag, DWORD address, WORD port);
int SocketListen(SOCKET s, SocketTag tag, int backlog);
// The accepted socket is in blocking mode and registered to the calling thread with nothing
// selected, until a thread attaches it.
SOCKET SocketAccept(SOCKET s, SocketTag tag);
// A blocking socket waits for the connection. A non-blocking one returns WSAEWOULDBLOCK and gives
// the outcome as FD_CONNECT; with notifications on, a refusal that Linux reports at once arrives
// that way too.
int SocketConnect(SOCKET s, SocketTag tag, DWORD address, WORD port);
// As SocketConnect on a blocking socket, but the wait for the connection is at most the time:
// past it the connect is given up and fails with WSAETIMEDOUT (the socket is then to be
// closed). The socket stays blocking. A non-blocking or datagram socket connects as with
// SocketConnect.
int SocketConnectWithin(SOCKET s, SocketTag tag, DWORD address, WORD port, DWORD milliseconds);

// On a blocking socket the send returns when every byte is taken; on a non-blocking one it takes
// what fits, or fails with WSAEWOULDBLOCK.
int SocketSend(SOCKET s, SocketTag tag, const void* data, int length, int flags);
// Sends every byte whether the socket blocks or not: where a non-blocking socket has no room it
// waits until it has, rather than failing with WSAEWOULDBLOCK, so FD_WRITE is not armed by it.
// Its selection stays as it is. A shutdown by another thread (SocketClose from a thread that
// does not own the socket) ends the wait, and the send fails.
int SocketSendAll(SOCKET s, SocketTag tag, const void* data, int length, int flags);
// A kernel buffer between two stream sockets, through which SocketSplice moves bytes without
// copying them through the process. It is empty between successful calls. It starts at the
// system's default size and grows once its traffic fills it, while the process's grown pipes
// stay well inside the share of pipe memory that the system grants one user.
struct SocketSplicePipe {
  int readEnd = -1;
  int writeEnd = -1;
  int capacity = 0;      // bytes it holds at most
  bool mayGrow = false;  // it has not tried to grow yet
  bool grown = false;    // it counts in the process's grown pipes
};
// Opens the pipe (close-on-exec). FALSE with a Winsock error when none can be had, and also
// while SIGPIPE is not ignored (socket_startup.h): a splice cannot be told not to raise it.
BOOL SocketOpenSplicePipe(SocketSplicePipe* pipe);
void SocketCloseSplicePipe(SocketSplicePipe* pipe);
// Moves at most `length` of the bytes that wait on `from` to `to`, every one taken by `to`
// before it returns (waiting for room as SocketSendAll does). It is a receive on `from` for the
// re-enabling rules. *taken gets the bytes taken from `from` and *given those `to` took, also
// when it fails. Bytes that wait behind an urgent mark cannot be spliced: then nothing moves
// and it fails with WSAEOPNOTSUPP, for the caller to copy them. After any other failure the
// pipe may hold bytes and is to be closed.
int SocketSplice(SOCKET from, SocketTag fromTag, SOCKET to, SocketTag toTag, int length,
                 SocketSplicePipe* pipe, int* taken, int* given);
int SocketSendTo(SOCKET s, SocketTag tag, const void* data, int length, int flags,
                 DWORD address, WORD port);
// flags may hold MSG_PEEK and MSG_OOB.
int SocketRecv(SOCKET s, SocketTag tag, void* buffer, int length, int flags);
// The same receive without waiting for bytes, whether the socket blocks or not: WSAEWOULDBLOCK
// when none wait, 0 when the peer has ended and nothing is left.
int SocketRecvNow(SOCKET s, SocketTag tag, void* buffer, int length, int flags);
// A datagram longer than the buffer fills the buffer and fails with WSAEMSGSIZE, as on Windows.
int SocketRecvFrom(SOCKET s, SocketTag tag, void* buffer, int length, int flags, DWORD* address,
                   WORD* port);
// The same receive without waiting, whether the socket blocks or not: WSAEWOULDBLOCK when no
// datagram waits, 0 for an empty datagram (which it takes).
int SocketRecvFromNow(SOCKET s, SocketTag tag, void* buffer, int length, int flags,
                      DWORD* address, WORD* port);
int SocketShutdown(SOCKET s, SocketTag tag, int how);

// Bytes waiting to be received (for a datagram socket: the size of the next datagram).
int SocketBytesAvailable(SOCKET s, SocketTag tag, DWORD* count);
// Whether the connection's notifications have shown that it failed (reset by the peer, or
// another error): its peer reads nothing more. Asks the system nothing; FALSE when not known.
BOOL SocketKnownFailed(SOCKET s, SocketTag tag);
// Waits up to the time for the socket to become readable: 1 readable (data, end or error), 0 the
// time ran out, SOCKET_ERROR.
int SocketWaitReadable(SOCKET s, SocketTag tag, DWORD milliseconds);

int SocketGetLocalAddress(SOCKET s, SocketTag tag, DWORD* address, WORD* port);
int SocketGetPeerAddress(SOCKET s, SocketTag tag, DWORD* address, WORD* port);
int SocketSetReuseAddress(SOCKET s, SocketTag tag, BOOL on);
int SocketSetBroadcast(SOCKET s, SocketTag tag, BOOL on);
// Ties the socket to the network device that holds the address (host order): it then receives
// only what arrives on that device, broadcasts included, and sends through it. No device holds
// the address: WSAEADDRNOTAVAIL.
int SocketBindToDeviceOf(SOCKET s, SocketTag tag, DWORD address);
// Lets a close return at once without waiting for unsent data to leave.
int SocketSetDontLinger(SOCKET s, SocketTag tag);
// For a listener whose clients speak first: a connection is accepted only once its first bytes
// have come, or (as any other, without them) once about the seconds have passed. The system
// holds the connection meanwhile, so the listener is not woken twice for it.
int SocketSetAcceptAfterFirstBytes(SOCKET s, SocketTag tag, DWORD seconds);

// The address of a text the way inet_addr reads it (dotted forms with one to four parts, decimal,
// octal or hexadecimal); kSocketNoAddress for any other text, and also for "255.255.255.255".
DWORD SocketParseAddress(const char* text);
// The system's blocking host-name lookup: the first IPv4 address of the name. FALSE with
// WSAHOST_NOT_FOUND (or WSATRY_AGAIN) when there is none.
BOOL SocketLookupHost(const char* name, DWORD* address);
// The system's blocking reverse lookup: the host name of the address (host order). FALSE when
// it has none, and always while a test host table is set (see host_table_for_tests.h).
BOOL SocketLookupAddressName(DWORD address, std::string& name);
