// Pauses of TCP listeners whose accept failed because the process ran out of descriptors or
// buffers. Accepting again at once would fail again at once, and the notification thread would
// spin on the waiting connection; instead the listener is left without accept notifications for
// a pause, and this thread gives them back (CTCPService::ResumeAccepting) when it is over. The
// thread starts with the first pause and stays for the life of the process. It is a plain
// thread rather than a CWinThread: it needs no message queue, and a queue needs descriptors,
// which are just what has run out when the first pause comes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/socket_api.h"

class CTCPService;

class CAcceptPause {
 public:
  static constexpr DWORD kPauseMs = 200;

  // Resumes accepting on the service's listener with that handle after kPauseMs. FALSE when
  // the pause thread cannot be started: the caller then resumes at once.
  static BOOL Schedule(CTCPService* pService, SOCKET listener);
  // Drops the service's pending resumes and waits for one of its resumes that is running; the
  // service's destructor calls it, so that no resume reaches a deleted service.
  static void Forget(CTCPService* pService);

 private:
  struct Pending {
    CTCPService* service;
    SOCKET listener;
    DWORD due;  // tick count
  };

  CAcceptPause() = default;
  // The one pause thread, started on first use; nullptr when it could not be started.
  static CAcceptPause* Instance();
  // The thread: resumes each pending listener when it is due.
  void Run();
  // The position of the entry due first; the list is not empty.
  size_t EarliestLocked() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pending> pending_;
  CTCPService* resuming_ = nullptr;  // the service of the resume running now
};
