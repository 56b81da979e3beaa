// Runs of CWinThread objects on OS threads that carry one run after another: each run must find
// the per-thread state of a new thread and leave nothing behind when it ends.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel_objects.h"
#include "platform/signal_mask.h"
#include "platform/socket_api.h"
#include "platform/socket_messages.h"
#include "platform/thread_messages.h"
#include "platform/win_thread.h"
#include "platform/win_thread_for_tests.h"

namespace {

constexpr DWORD kLeftError = 4321;

// One run that looks at what it starts with, takes the mutex and keeps it, gets one socket event
// through its own notifier, and ends with a last error set.
class ProbeThread : public CWinThread {
 public:
  explicit ProbeThread(HANDLE mutex) : mutex_(mutex) { m_bAutoDelete = FALSE; }

  BOOL InitInstance() override {
    osThread = pthread_self();
    errorAtStart = GetLastError();
    idAtStart = GetCurrentThreadId();
    sawItself = GetCurrent() == this && idAtStart == m_nThreadID;
    mutexResult = WaitForSingleObject(mutex_, 0);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      SocketTag tag = SocketRegisterThread(pair[0], 0);
      if (tag != kNoSocketTag && WSAAsyncSelect(pair[0], tag, FD_READ) == 0 &&
          ::write(pair[1], "x", 1) == 1) {
        MSG msg;
        while (GetMessage(&msg)) {
          if (msg.message == WM_SOCKET_READ && msg.wParam == static_cast<WPARAM>(pair[0])) {
            gotRead = true;
            break;
          }
        }
      }
      if (tag != kNoSocketTag) SocketClose(pair[0], tag);
      ::close(pair[1]);
    }
    SetLastError(kLeftError);
    return FALSE;  // ends owning the mutex
  }

  pthread_t osThread{};
  DWORD errorAtStart = kLeftError;
  DWORD idAtStart = 0;
  DWORD mutexResult = WAIT_FAILED;
  bool sawItself = false;
  bool gotRead = false;

 private:
  HANDLE mutex_;
};

TEST(ThreadReuse, EachRunOnAReusedWorkerStartsAsANewThread) {
  HANDLE mutex = CreateMutex(FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::vector<pthread_t> seen;
  std::set<DWORD> ids;
  bool reused = false;
  // A worker parks just after its run is reported finished, so the very next run may still get
  // a new thread; within a few runs one lands on a worker that carried an earlier one.
  for (int run = 0; run < 1000 && !reused; ++run) {
    SCOPED_TRACE(run);
    ProbeThread thread(mutex);
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_TRUE(thread.WaitForExit());
    EXPECT_EQ(thread.errorAtStart, ERROR_SUCCESS);
    EXPECT_TRUE(thread.sawItself);
    EXPECT_TRUE(ids.insert(thread.idAtStart).second) << "thread id given twice";
    // The run before ended owning the mutex: this one finds it abandoned.
    EXPECT_EQ(thread.mutexResult, run == 0 ? WAIT_OBJECT_0 : WAIT_ABANDONED);
    EXPECT_TRUE(thread.gotRead);
    for (pthread_t earlier : seen)
      if (pthread_equal(earlier, thread.osThread)) reused = true;
    seen.push_back(thread.osThread);
  }
  EXPECT_TRUE(reused);
  // The last run's end has abandoned the mutex by the time WaitForExit returned.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
}

// A run that notes which of two signals it finds blocked and, when told, then blocks the second
// itself, which the run after it on the same worker must not inherit.
class MaskProbeThread : public CWinThread {
 public:
  MaskProbeThread() { m_bAutoDelete = FALSE; }
  BOOL InitInstance() override {
    osThread = pthread_self();
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    firstBlocked = sigismember(&mask, SIGUSR1) == 1;
    secondBlocked = sigismember(&mask, SIGUSR2) == 1;
    sigset_t second;
    sigemptyset(&second);
    sigaddset(&second, SIGUSR2);
    if (changeOwnMask) ChangeThreadSignalMask(SIG_BLOCK, second, nullptr);
    return FALSE;
  }
  bool changeOwnMask = false;
  pthread_t osThread{};
  bool firstBlocked = false;
  bool secondBlocked = true;
};

// Each run starts with its creator's signal mask, also on a worker whose last run had another.
TEST(ThreadReuse, EachRunGetsItsCreatorsSignalMask) {
  sigset_t first;
  sigemptyset(&first);
  sigaddset(&first, SIGUSR1);
  std::vector<pthread_t> seen;
  int reusedRuns = 0;
  for (int run = 0; run < 1000 && reusedRuns < 12; ++run) {
    SCOPED_TRACE(run);
    const bool block = run % 2 == 0;
    ChangeThreadSignalMask(block ? SIG_BLOCK : SIG_UNBLOCK, first, nullptr);
    MaskProbeThread thread;
    thread.changeOwnMask = run % 3 == 0;
    ASSERT_TRUE(thread.CreateThread());
    ASSERT_TRUE(thread.WaitForExit());
    EXPECT_EQ(thread.firstBlocked, block);
    EXPECT_FALSE(thread.secondBlocked);
    for (pthread_t earlier : seen)
      if (pthread_equal(earlier, thread.osThread)) {
        ++reusedRuns;
        break;
      }
    seen.push_back(thread.osThread);
  }
  ChangeThreadSignalMask(SIG_UNBLOCK, first, nullptr);
  EXPECT_EQ(reusedRuns, 12);
}

// Registers a socket (which gives the run its notifier), then waits in InitInstance, without
// pumping, until it is let go.
class SocketHoldingThread : public CWinThread {
 public:
  SocketHoldingThread() { m_bAutoDelete = FALSE; }

  BOOL InitInstance() override {
    SOCKET s = SocketOpen(SOCK_STREAM);
    SocketTag tag = s == INVALID_SOCKET ? kNoSocketTag : SocketRegisterThread(s, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    socket_ = s;
    tag_ = tag;
    registered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return FALSE;
  }

  void WaitRegistered(SOCKET* s, SocketTag* tag) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return registered_; });
    *s = socket_;
    *tag = tag_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool registered_ = false;
  bool released_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  SocketTag tag_ = kNoSocketTag;
};

bool SameFile(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  return now.st_dev == before.st_dev && now.st_ino == before.st_ino;
}

TEST(ThreadReuse, WaitForExitSeesTheClosesLeftToTheRunDone) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    SocketHoldingThread thread;
    ASSERT_TRUE(thread.CreateThread());
    SOCKET s;
    SocketTag tag;
    thread.WaitRegistered(&s, &tag);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_NE(tag, kNoSocketTag);
    struct stat before {};
    ASSERT_EQ(::fstat(s, &before), 0);
    // Closed by another thread than the owner: left to the owner, which is not pumping.
    EXPECT_EQ(SocketClose(s, tag), 0);
    EXPECT_TRUE(SameFile(s, before));
    thread.Release();
    ASSERT_TRUE(thread.WaitForExit());
    EXPECT_FALSE(SameFile(s, before));  // the run's end has closed it
  }
}

TEST(ThreadReuse, TheDestructorWaitsForTheRunsEnd) {
  HANDLE mutex = CreateMutex(FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    {
      ProbeThread thread(mutex);
      ASSERT_TRUE(thread.CreateThread());
      // The run ends by itself once its socket event has come; a quit may find it gone.
      thread.PostThreadMessage(WM_QUIT, 0, 0);
      // A run that has ended by the destructor's time is waited for, end included.
      while (thread.IsRunning()) Sleep(1);
    }
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
  }
  EXPECT_TRUE(CloseHandle(mutex));
}

class StackProbeThread : public CWinThread {
 public:
  StackProbeThread() { m_bAutoDelete = FALSE; }
  BOOL InitInstance() override {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stackSize);
      pthread_attr_destroy(&attributes);
    }
    return FALSE;
  }
  size_t stackSize = 0;
};

TEST(ThreadReuse, ALargerStackIsGivenWhenAsked) {
  constexpr UINT kLarge = 8 * 1024 * 1024;
  StackProbeThread small;
  ASSERT_TRUE(small.CreateThread());
  ASSERT_TRUE(small.WaitForExit());
  EXPECT_GT(small.stackSize, 0u);
  EXPECT_LT(small.stackSize, kLarge);
  for (int run = 0; run < 3; ++run) {
    StackProbeThread large;
    ASSERT_TRUE(large.CreateThread(0, kLarge));
    ASSERT_TRUE(large.WaitForExit());
    EXPECT_GE(large.stackSize, kLarge);
  }
}

// The process's epoll instances and eventfds.
struct PollDescriptors {
  int epolls = 0;
  int eventfds = 0;
  bool operator==(const PollDescriptors&) const = default;
};

PollDescriptors CountPollDescriptors() {
  PollDescriptors counts;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string link(target, static_cast<size_t>(length));
    if (link == "anon_inode:[eventpoll]") ++counts.epolls;
    if (link == "anon_inode:[eventfd]") ++counts.eventfds;
  }
  return counts;
}

// A run that gets one socket event (so that its queue and its socket notifications are in use)
// and counts the process's epoll instances and eventfds meanwhile.
class PollCountThread : public CWinThread {
 public:
  PollCountThread() { m_bAutoDelete = FALSE; }
  BOOL InitInstance() override {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return FALSE;
    const SocketTag tag = SocketRegisterThread(pair[0], 0);
    if (tag != kNoSocketTag && WSAAsyncSelect(pair[0], tag, FD_READ) == 0 &&
        ::write(pair[1], "x", 1) == 1) {
      MSG msg;
      while (GetMessage(&msg)) {
        if (msg.message == WM_SOCKET_READ) {
          during = CountPollDescriptors();
          gotRead = true;
          break;
        }
      }
    }
    if (tag != kNoSocketTag) SocketClose(pair[0], tag);
    ::close(pair[1]);
    return FALSE;
  }
  PollDescriptors during;
  bool gotRead = false;
};

// A run's worker parks a moment after WaitForExit has returned: waits (at most 2 s) until
// `count` workers are parked.
void WaitForParked(size_t count) {
  for (int i = 0; i < 2000 && ParkedThreadCountForTests() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A thread with sockets holds one epoll instance and one eventfd for its queue and its socket
// notifications together; a worker carrying one run after another keeps them for the next run.
TEST(ThreadReuse, ARunHoldsOneEpollInstanceAndOneEventfdAndItsWorkerKeepsThem) {
  const size_t parked = std::max<size_t>(ParkedThreadCountForTests(), 1);
  {
    PollCountThread warmUp;  // the notification thread and a parked worker exist after it
    ASSERT_TRUE(warmUp.CreateThread());
    ASSERT_TRUE(warmUp.WaitForExit());
  }
  WaitForParked(parked);
  // A thread of its own (a larger stack than the workers'): its descriptors come and go with it.
  const PollDescriptors before = CountPollDescriptors();
  PollCountThread own;
  ASSERT_TRUE(own.CreateThread(0, 4 * 1024 * 1024));
  ASSERT_TRUE(own.WaitForExit());
  ASSERT_TRUE(own.gotRead);
  EXPECT_EQ(own.during.epolls, before.epolls + 1);
  EXPECT_EQ(own.during.eventfds, before.eventfds + 1);
  // They close as its OS thread ends, a moment after WaitForExit has returned (at most 2 s).
  PollDescriptors after = CountPollDescriptors();
  for (int i = 0; i < 2000 && !(after == before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    after = CountPollDescriptors();
  }
  EXPECT_EQ(after, before);

  // Runs on a reused worker make none: the counts stay what they were with the worker parked.
  for (int run = 0; run < 3; ++run) {
    PollCountThread reused;
    ASSERT_TRUE(reused.CreateThread());
    ASSERT_TRUE(reused.WaitForExit());
    ASSERT_TRUE(reused.gotRead);
    WaitForParked(parked);
    EXPECT_EQ(reused.during, before) << "run " << run;
    EXPECT_EQ(CountPollDescriptors(), before) << "run " << run;
  }
}

}  // namespace
