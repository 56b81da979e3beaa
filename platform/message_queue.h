// The message queue behind each thread: posted messages in FIFO order, the thread's timers and
// its reactor (an epoll instance woken by an eventfd when a message is posted). Internal to
// platform/; the rest of the system uses thread_messages.h, win_thread.h and reactor.h.
//
// The socket layer keeps a thread's sockets in the same epoll instance as the queue's own eventfd
// (see SocketHost), so that a thread needs one epoll instance and one eventfd in all.
//
// A message may carry a tag and a liveness check (the socket layer's registrations). The check is
// asked each time the message is fetched, and a message whose registration has ended is dropped
// unseen: nothing has to find and remove the messages of a registration when it ends.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/thread_messages.h"

// The calling thread's id without making it a queue (for mutex ownership and the like).
// Ids are small, never 0 and never reused within the process.
DWORD CallerThreadId();

// CLOCK_MONOTONIC in milliseconds: what timers and the tick count are measured on.
uint64_t MonotonicMilliseconds();

// What the socket layer hangs into a queue: its entries in the queue's epoll instance carry a
// socket tag (a value of 2^32 or more, which no watcher token reaches) and go to OnSocketReady,
// with the events epoll found on the socket as the wait returned; OnWake runs after every
// wake-up of the queue's eventfd, for work that other threads leave to the owner with Wake.
// Both run on the owner thread inside Get.
class SocketHost {
 public:
  virtual void OnSocketReady(uint64_t tag, uint32_t events) = 0;
  virtual void OnWake() = 0;

 protected:
  ~SocketHost() = default;
};

// A queue's eventfd (registered in its epoll instance) and epoll instance. A thread that carries
// one run after another keeps them for its next run's queue instead of making new ones; they are
// closed when the last queue and thread holding them let go.
struct QueueDescriptors {
  // nullptr (errno set) when either could not be made.
  static std::shared_ptr<QueueDescriptors> Make();
  QueueDescriptors(int eventFd, int epollFd) : eventFd(eventFd), epollFd(epollFd) {}
  ~QueueDescriptors();
  QueueDescriptors(const QueueDescriptors&) = delete;
  QueueDescriptors& operator=(const QueueDescriptors&) = delete;
  const int eventFd;
  const int epollFd;
};

class MessageQueue {
 public:
  // Makes a queue for the thread id, on descriptors kept from an earlier run of the same thread
  // or on new ones, and enters it in the process-wide table, so posts to that id succeed from
  // now on. nullptr (errno set) when new descriptors could not be made.
  static std::shared_ptr<MessageQueue> Create(DWORD threadId,
                                              std::shared_ptr<QueueDescriptors> kept = nullptr);
  // The queue of a thread that has one and has not ended, or nullptr.
  static std::shared_ptr<MessageQueue> Find(DWORD threadId);
  // The calling thread's queue, made on first use; nullptr only when it cannot be made.
  static MessageQueue* Current();
  static std::shared_ptr<MessageQueue> CurrentShared();

  // For a thread started by CWinThread: gives the new thread the id and the queue that its
  // creator prepared, before anything else runs on it.
  static void AdoptForCurrentThread(DWORD threadId, std::shared_ptr<MessageQueue> queue);
  // Takes the calling thread's queue out of the table: later posts to it fail. The thread may
  // still look at its own queue; it never gets a new one.
  static void CloseCurrent();

  // Allocates a thread id for a thread about to be started.
  static DWORD AllocateThreadId();

  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  DWORD threadId() const { return threadId_; }
  const std::shared_ptr<QueueDescriptors>& descriptors() const { return descriptors_; }
  // Owner thread only, as its run ends: every watched descriptor leaves the epoll instance, so
  // that a later queue on the same descriptors starts with none of them.
  void UnwatchAll();

  // Answers whether the registration a tagged message was posted for still holds. Called on the
  // owner thread outside the queue's lock, so it may take the locks under which others post.
  using LiveCheck = bool (*)(uint64_t tag);

  // Appends a message; false when the queue was closed (its thread ended).
  bool Post(UINT message, WPARAM wParam, LPARAM lParam);
  // Appends a message that belongs to the registration with the tag: Get hands it out only while
  // isLive(tag) holds when it comes to the front, and drops it silently otherwise (also when it
  // is only peeked at). False when the queue was closed.
  bool PostTagged(UINT message, WPARAM wParam, LPARAM lParam, uint64_t tag, LiveCheck isLive);
  // Owner thread only: the next message, waiting for one when `wait` is set. Reactor handlers
  // and due timers run inside this call.
  bool Get(MSG* msg, bool wait, bool remove);

  // Owner thread only.
  UINT SetTimer(UINT id, UINT elapse);
  bool KillTimer(UINT id);

  // Owner thread only; see reactor.h.
  bool Watch(int fd, uint32_t events, std::function<void(uint32_t)> handler);
  bool Modify(int fd, uint32_t events);
  void Unwatch(int fd);

  // The epoll instance, for the socket host's entries (epoll_ctl from any thread).
  int epollFd() const { return epollFd_; }
  // Owner thread only: the socket host, or nullptr to take it away.
  void SetSocketHost(SocketHost* host) { socketHost_ = host; }
  // Any thread: makes the owner's Get run the socket host's OnWake soon.
  void Wake();

  // Refuses further posts and drops the messages that wait; removes the queue from the table.
  void Close();

 private:
  struct Timer {
    UINT elapse = 0;
    uint64_t nextDue = 0;  // CLOCK_MONOTONIC milliseconds
    bool pending = false;  // a WM_TIMER of this timer waits in the queue
  };
  struct Entry {
    MSG msg;
    bool fromTimer = false;  // made by one of this queue's timers, not posted
    uint64_t tag = 0;           // a tagged post's registration
    LiveCheck isLive = nullptr;  // set for a tagged post
  };
  struct Watcher {
    int fd = -1;
    uint64_t token = 0;
    std::function<void(uint32_t)> handler;
  };

  MessageQueue(DWORD threadId, std::shared_ptr<QueueDescriptors> descriptors);

  // Appends WM_TIMER for every due timer that has none waiting, and schedules each due timer's
  // next expiry from its due time, or from now when it fell behind.
  void QueueDueTimers(uint64_t now);
  // Milliseconds until the earliest timer is due; -1 when there is none.
  int MillisecondsToNextTimer(uint64_t now) const;
  // Waits up to timeoutMs in epoll and runs the handlers of the descriptors that are ready.
  void WaitAndDispatch(int timeoutMs);
  // Appends the entry and wakes the owner (unless the owner itself posts: it looks at its
  // messages before it waits again); false when the queue was closed.
  bool Append(Entry entry);
  // Takes the front message into msg, first dropping tagged ones whose registration has ended;
  // marks a delivered WM_TIMER's timer as not pending. False when no message is left.
  bool TakeFront(MSG* msg, bool remove);

  const DWORD threadId_;
  const std::shared_ptr<QueueDescriptors> descriptors_;
  const int eventFd_;
  const int epollFd_;

  std::mutex mutex_;  // guards messages_, signalled_ and closed_
  std::deque<Entry> messages_;
  bool signalled_ = false;  // the eventfd has been written since the owner last drained it
  bool closed_ = false;

  // Owner thread only.
  std::map<UINT, Timer> timers_;
  UINT nextTimerId_ = 0x8000;
  std::unordered_map<uint64_t, std::shared_ptr<Watcher>> watchersByToken_;
  std::unordered_map<int, uint64_t> tokensByFd_;
  uint64_t nextToken_ = 1;  // 0 marks the eventfd; tokens stay below 2^32, socket tags above
  SocketHost* socketHost_ = nullptr;
  // Messages taken, while others waited, since the reactor was last polled.
  int takenWithoutPoll_ = 0;
};
