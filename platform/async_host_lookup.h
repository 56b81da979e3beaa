// Asynchronous host lookups, as Winsock's WSAAsyncGetHostByName offers them: the lookup runs on
// a small pool of resolver threads, and its end is posted to the asking thread as a thread
// message, wParam the lookup's handle, lParam the result word (WSAMakeAsyncReply: the error in
// the high 16 bits, 0 for success). The pool is bounded twice over: at most kResolverThreads
// threads ever run lookups, and at most kMaxPendingLookups lookups wait or run at once; a lookup
// beyond that does not start. So a slow upstream never holds the asking thread and never grows
// threads or memory without limit.
//
// While a test host table is set (host_table_for_tests.h) lookups are answered from it alone,
// after its delay, so that a test never sends a query off the machine.
//
//   ResolvedHost entry;
//   DWORD handle = WSAAsyncGetHostByName(GetCurrentThreadId(), WM_DNS_LOOKUP_DONE, name, &entry);
//   ... WM_DNS_LOOKUP_DONE with wParam == handle: WSAGetAsyncError(lParam) == 0, entry is filled.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// What a finished lookup gives: the official (canonical) name and the IPv4 addresses in host
// order, the first one first.
struct ResolvedHost {
  std::string OfficialName;
  std::vector<DWORD> Addresses;
};

constexpr int kResolverThreads = 8;
constexpr int kMaxPendingLookups = 256;

// Starts a lookup of name; when it ends, entry is filled (on success) and message is posted to
// the thread threadId. Returns the lookup's handle, never 0; 0 when it did not start (the
// pending limit is reached, WSAENOBUFS; or the name is empty, WSAHOST_NOT_FOUND). entry must
// stay valid until the message arrives or the lookup is cancelled.
DWORD WSAAsyncGetHostByName(DWORD threadId, UINT message, const std::string& name,
                            ResolvedHost* entry);
// Cancels a lookup that has not ended: once this returns, entry is never written and no
// message is posted for it. 0 when it was cancelled, SOCKET_ERROR (WSAEINVAL) when the handle
// names no pending lookup (it has ended already, or was never started).
int WSACancelAsyncRequest(DWORD handle);

// The result word of a lookup's message, and its error part.
constexpr LPARAM WSAMakeAsyncReply(WORD length, WORD error) {
  return static_cast<LPARAM>(static_cast<DWORD>(error) << 16 | length);
}
constexpr int WSAGetAsyncError(LPARAM reply) {
  return static_cast<int>((static_cast<DWORD>(reply) >> 16) & 0xFFFF);
}

// The system's lookup of one name, as the resolver threads run it: 0 and the entry, or the
// Winsock error (WSAHOST_NOT_FOUND for a name that does not exist, WSANO_DATA for one without
// an IPv4 address, WSATRY_AGAIN when the upstream did not answer, WSANO_RECOVERY otherwise).
int LookUpHostEntry(const std::string& name, ResolvedHost& entry);
