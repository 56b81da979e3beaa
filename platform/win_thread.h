// The thread class behind the engine, its services, sessions and workers: a thread with its own
// message queue. CreateThread starts it; the thread runs InitInstance, then (when that returned
// TRUE) Run, then ExitInstance. The default Run pumps messages until WM_QUIT and hands each one
// to OnThreadMessage, which is where a subclass's message map lives.
#pragma once

#include <atomic>
#include <memory>

#include "platform/thread_messages.h"

class CWinThread {
 public:
  CWinThread();
  // An object with m_bAutoDelete FALSE must outlive its thread: end the thread and WaitForExit
  // before destroying it (a thread still running is then let go, not waited for).
  virtual ~CWinThread();
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  // Starts the thread; returns FALSE when it could not be created. By the time this returns the
  // thread's id is set and its queue exists, so messages may be posted to it at once. The thread
  // always starts at once; createFlags is not used. Threads have a small stack of their own size;
  // a stackSize larger than that gets a thread with that stack.
  BOOL CreateThread(DWORD createFlags = 0, UINT stackSize = 0);

  // The default InitInstance returns TRUE. When it returns FALSE the thread runs ExitInstance
  // and ends without Run. Run owns the call to ExitInstance: the default one pumps until WM_QUIT
  // and returns ExitInstance(), whose default result is WM_QUIT's exit code. An override of Run
  // that ends the thread calls ExitInstance itself; the thread never calls it a second time.
  virtual BOOL InitInstance();
  virtual int Run();
  virtual int ExitInstance();

  // Fetches and dispatches one message; FALSE when it was WM_QUIT.
  virtual BOOL PumpMessage();
  // Called for every message the pump fetches other than WM_QUIT.
  virtual void OnThreadMessage(const MSG& msg);

  BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Waits until the thread has ended; TRUE when it did within the time. Not for the thread itself
  // (FALSE at once), and only for objects with m_bAutoDelete FALSE: a self-deleting object may be
  // gone by the time its thread ends.
  BOOL WaitForExit(DWORD milliseconds = INFINITE);
  BOOL IsRunning() const;

  DWORD m_nThreadID = 0;
  // When TRUE the object deletes itself after its thread has ended (ExitInstance has run).
  // Read when CreateThread is called and again when the thread ends; set it before CreateThread.
  BOOL m_bAutoDelete = TRUE;

  // The CWinThread object of the calling thread, or nullptr outside one.
  static CWinThread* GetCurrent();

 protected:
  // Last message fetched by PumpMessage.
  MSG m_msgCur;

 private:
  struct State;
  static void ThreadMain(CWinThread* self, std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};
