#include "platform/win_thread.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/message_queue.h"

// What the object and its running thread share; it outlives whichever of the two ends last.
//
// The thread: InitInstance; Run when that returned TRUE, else ExitInstance (the default Run
// calls ExitInstance itself when the loop ends, so ExitInstance runs exactly once either way);
// then the queue leaves the table; then `ended` is set; then, with m_bAutoDelete, the object is
// deleted. After setting `ended` the thread no longer touches the object unless it deletes it.
// A thread of an m_bAutoDelete object is detached at once; any other one is joined by
// WaitForExit or by the destructor.
struct CWinThread::State {
  std::mutex mutex;
  std::condition_variable endedChanged;
  bool ended = false;
  std::thread thread;
  DWORD threadId = 0;
  std::shared_ptr<MessageQueue> queue;  // handed from the creator to the new thread
};

namespace {
thread_local CWinThread* t_currentThread = nullptr;
}  // namespace

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() {
  if (!m_state) return;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!m_state->thread.joinable()) return;
  // Joining a thread that still runs (or is this one) would never return: let it go instead.
  if (m_state->ended && m_state->thread.get_id() != std::this_thread::get_id())
    m_state->thread.join();
  else
    m_state->thread.detach();
}

BOOL CWinThread::CreateThread(DWORD createFlags, UINT stackSize) {
  if (IsRunning()) return FALSE;
  if (m_state) WaitForExit(INFINITE);  // an ended run of this object: reap it before reuse

  auto state = std::make_shared<State>();
  state->threadId = MessageQueue::AllocateThreadId();
  state->queue = MessageQueue::Create(state->threadId);
  if (!state->queue) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::shared_ptr<MessageQueue> queue = state->queue;
  // Everything the new thread reads from the object is written before the thread starts; with
  // m_bAutoDelete the object may be gone as soon as it has.
  m_nThreadID = state->threadId;
  m_state = state;
  const bool autoDelete = m_bAutoDelete;
  std::thread thread;
  try {
    thread = std::thread(&CWinThread::ThreadMain, this, state);
  } catch (const std::system_error&) {
    queue->Close();
    m_state.reset();
    m_nThreadID = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (autoDelete) {
    thread.detach();
  } else {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->thread = std::move(thread);
  }
  return TRUE;
}

void CWinThread::ThreadMain(CWinThread* self, std::shared_ptr<State> state) {
  std::shared_ptr<MessageQueue> queue = std::move(state->queue);
  MessageQueue::AdoptForCurrentThread(state->threadId, std::move(queue));
  t_currentThread = self;
  try {
    if (self->InitInstance())
      self->Run();
    else
      self->ExitInstance();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %u ended by an exception: %s\n", state->threadId, e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %u ended by an exception\n", state->threadId);
  }
  MessageQueue::CloseCurrent();
  t_currentThread = nullptr;
  const bool autoDelete = self->m_bAutoDelete;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ended = true;
  }
  state->endedChanged.notify_all();
  if (autoDelete) delete self;
}

BOOL CWinThread::InitInstance() { return TRUE; }

int CWinThread::Run() {
  while (PumpMessage()) {
  }
  return ExitInstance();
}

int CWinThread::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

BOOL CWinThread::PumpMessage() {
  if (!::GetMessage(&m_msgCur)) return FALSE;
  OnThreadMessage(m_msgCur);
  return TRUE;
}

void CWinThread::OnThreadMessage(const MSG& msg) {}

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostThreadMessage(m_nThreadID, message, wParam, lParam);
}

BOOL CWinThread::WaitForExit(DWORD milliseconds) {
  std::shared_ptr<State> state = m_state;
  if (!state) return TRUE;
  if (t_currentThread == this) return FALSE;
  std::unique_lock<std::mutex> lock(state->mutex);
  auto ended = [&] { return state->ended; };
  if (milliseconds == INFINITE)
    state->endedChanged.wait(lock, ended);
  else if (!state->endedChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), ended))
    return FALSE;
  if (state->thread.joinable()) state->thread.join();  // it only returns from ThreadMain now
  return TRUE;
}

BOOL CWinThread::IsRunning() const {
  std::shared_ptr<State> state = m_state;
  if (!state) return FALSE;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->ended ? FALSE : TRUE;
}

CWinThread* CWinThread::GetCurrent() { return t_currentThread; }
