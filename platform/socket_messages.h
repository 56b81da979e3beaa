// The thread messages that carry socket events to the thread that owns a socket. wParam is always
// the socket; lParam is 0, except for WM_SOCKET_CONNECT, whose lParam is the Winsock error of the
// connect (0 when the connection was made).
#pragma once

#include "platform/thread_messages.h"

constexpr UINT WM_SOCKET_ACCEPT = WM_USER + 2;   // FD_ACCEPT: a connection waits to be accepted
constexpr UINT WM_SOCKET_READ = WM_USER + 3;     // FD_READ: data waits to be received
constexpr UINT WM_SOCKET_WRITE = WM_USER + 4;    // FD_WRITE: the socket can take data again
constexpr UINT WM_SOCKET_CLOSE = WM_USER + 5;    // FD_CLOSE: the peer has ended the connection
constexpr UINT WM_SOCKET_CONNECT = WM_USER + 6;  // FD_CONNECT: an asynchronous connect finished
constexpr UINT WM_SOCKET_OOB = WM_USER + 12;     // FD_OOB: out-of-band data waits
