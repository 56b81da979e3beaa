// The socket notification layer behind socket_api.h (internal to platform/): the registration of
// every socket with the thread that owns it, and the turning of readiness into socket events by
// Winsock's re-enabling rules.
//
// Each registration holds a socket's owner thread (or its callback) and a tag: the descriptor's
// number with a generation that no other registration of the same number ever gets. Every event
// is checked against the tag under the registration's lock before it is posted, and every call
// that names a socket passes the tag its caller was given, so a descriptor that Linux reuses at
// once after a close never receives a stale event or a stale call meant for its predecessor.
// A posted message carries its registration's tag too, and is checked again as the owner thread
// fetches it (GetMessage, PeekMessage): one that still waited when its registration ended (closed,
// unregistered, handed over, or being closed by another thread) is dropped there, unseen, even
// when the owner has since given the number to a new socket. Checking at the fetch, rather than
// removing a registration's messages as it ends, needs no search of the queue and covers every
// way a registration ends, whichever thread ends it.
//
// Readiness is watched in notifiers: one per thread, whose entries live in the epoll instance of
// that thread's message queue (a thread has one epoll instance and one eventfd in all), so the
// thread's own sockets are handled inside its GetMessage and their events posted to its own
// queue. Sockets in callback mode, and sockets registered for a thread that has not yet
// used any socket itself, are watched by the notification thread, a thread of this layer that
// runs for the life of the process and calls the callbacks.
//
// Only the owner thread closes a socket in thread mode. A close asked by another thread shuts the
// socket down (so that the owner's calls on it return) and leaves the close to the owner's
// notifier, which runs it inside the owner's next GetMessage; only when the owner has ended, or
// has never touched a socket, is the descriptor closed at once.
#pragma once

#include "platform/socket_api.h"

namespace socket_notifier {

// What a socket call did, for the re-enabling rules.
enum class Change {
  Received,        // a receive call (also a peek, also a failed one): re-arms FD_READ
  ReceivedAll,     // the same, by a receive that took every byte waiting (fewer than it asked
                   // for, or none as nothing waited)
  ReceivedOob,     // a receive of out-of-band data: re-arms FD_OOB
  Accepted,        // an accept call: re-arms FD_ACCEPT
  SendWouldBlock,  // a send failed with WSAEWOULDBLOCK: arms FD_WRITE
  Listening,       // listen succeeded
  Connecting,      // a non-blocking connect has started; the error is its early outcome (or 0)
  Connected,       // a blocking connect succeeded
  ReceiveShut,     // shut down for receiving (by a shutdown of this socket's own)
};

// Starts the notification thread unless it runs; FALSE when it could not be started.
bool StartNotificationThread();

// Registers the socket for the owner thread (callback null) or for the callback, replacing any
// registration of that number; 0 with WSAENOTSOCK when the descriptor is not a socket.
SocketTag Register(SOCKET s, DWORD ownerThreadId, SocketNotifyFunction callback, void* context);
void Unregister(SOCKET s, SocketTag tag);

// Checks a caller's tag (kNoSocketTag checks only that the socket is not being closed). FALSE
// with WSAENOTSOCK when the registration is gone or belongs to another socket.
bool CheckTag(SOCKET s, SocketTag tag);
// CheckTag for a call that blocks or not by the socket's mode: a descriptor that is
// non-blocking while the mode is blocking (an accepted socket's) is made blocking first.
bool CheckTagForBlockingCall(SOCKET s, SocketTag tag);

// Applies the change to the registration when the tag still names it; TRUE when the socket has
// events selected. detail: for Connecting the connect's early outcome (an errno, or 0); for
// Received and ReceivedAll the bytes the receive took out of the socket (0 for a peek or a
// failed one).
bool Note(SOCKET s, SocketTag tag, Change change, int detail = 0);

// The close of SocketClose (tagged) and closesocket (untagged); see the top of this file.
int Close(SOCKET s, SocketTag tag, bool untagged);

// The selection of WSAAsyncSelect.
int Select(SOCKET s, SocketTag tag, DWORD events);

// Registers a socket that socket() has just made (blocking, unbound, unconnected), as Register
// does, from what is known of it rather than from what the system says.
SocketTag RegisterNew(SOCKET s, bool datagram, DWORD ownerThreadId, SocketNotifyFunction callback,
                      void* context);
// Registers a freshly accepted socket (blocking, connected to the peer) for the calling thread,
// with nothing selected; a local address of 0 is not known.
void RegisterAccepted(SOCKET s, DWORD peerAddress, WORD peerPort, DWORD localAddress,
                      WORD localPort);

// What a live registration knows of its socket, for the calls that would otherwise ask the
// system each time; FALSE when it does not know (or the tag no longer names it). The status
// flags are those of fcntl(F_GETFL), kept by whoever changes them.
bool KnownStatusFlags(SOCKET s, SocketTag tag, int* flags);
void NoteStatusFlags(SOCKET s, SocketTag tag, int flags);
bool KnownDatagram(SOCKET s, SocketTag tag, bool* datagram);
// The bytes waiting, known when the event that told of the peer's clean end counted them and
// no receive has been made since.
bool KnownBytesWaiting(SOCKET s, SocketTag tag, DWORD* count);
// Whether the events of a connected socket have shown that its connection failed (a reset by
// the peer, or another error); false when not known.
bool KnownFailed(SOCKET s, SocketTag tag);
// The addresses are kept only while the socket is a connected stream socket (and a listening
// socket's own): those of a datagram socket, or of one not yet connected, may change.
enum class Side { Local, Peer };
bool KnownAddress(SOCKET s, SocketTag tag, Side side, DWORD* address, WORD* port);
void NoteAddress(SOCKET s, SocketTag tag, Side side, DWORD address, WORD port);

}  // namespace socket_notifier
