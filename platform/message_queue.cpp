#include "platform/message_queue.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread_run.h"
#include "platform/thread_table.h"

namespace {

// Win32 keeps timer intervals within these bounds; a 0 ms timer would make a busy loop.
constexpr UINT kMinTimerElapse = 10;
constexpr UINT kMaxTimerElapse = 0x7FFFFFFF;
constexpr int kMaxEventsPerWait = 64;
// Messages taken one after another, while others wait, between two polls of the reactor.
constexpr int kMessagesPerPoll = 8;
constexpr uint64_t kEventFdToken = 0;
constexpr uint64_t kFirstSocketTag = uint64_t{1} << 32;  // watcher tokens stay below

std::atomic<DWORD> g_nextThreadId{1};

// Thread id → queue of every thread that has one and has not ended.
ThreadTable<MessageQueue>& Queues() {
  static auto* table = new ThreadTable<MessageQueue>;
  return *table;
}

thread_local DWORD t_threadId = 0;
thread_local bool t_contextGone = false;

// The calling thread's queue; its end closes the queue, so posts to an ended thread fail.
struct ThreadContext {
  std::shared_ptr<MessageQueue> queue;
  ~ThreadContext() { End(); }
  void End() {
    if (queue) queue->Close();
    t_contextGone = true;
  }
};
thread_local ThreadContext t_context;

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);  // no retry on EINTR: Linux has released the descriptor anyway
}

}  // namespace

// As the context's destruction: the queue is closed, later calls get no new one, and the queue
// itself is let go last (the member goes after the destructor's body).
void thread_run::EndMessageQueue() {
  if (t_contextGone) return;
  if (t_context.queue) t_context.queue->UnwatchAll();
  t_context.End();
  t_context.queue.reset();
}

void thread_run::ResetMessageQueue() {
  t_context.queue.reset();
  t_contextGone = false;
  t_threadId = 0;
}

DWORD CallerThreadId() {
  if (t_threadId == 0) t_threadId = MessageQueue::AllocateThreadId();
  return t_threadId;
}

uint64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

DWORD MessageQueue::AllocateThreadId() {
  return g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<QueueDescriptors> QueueDescriptors::Make() {
  int eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd < 0) return nullptr;
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    int saved = errno;
    CloseDescriptor(eventFd);
    errno = saved;
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kEventFdToken;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, eventFd, &ev) != 0) {
    int saved = errno;
    CloseDescriptor(eventFd);
    CloseDescriptor(epollFd);
    errno = saved;
    return nullptr;
  }
  return std::make_shared<QueueDescriptors>(eventFd, epollFd);
}

QueueDescriptors::~QueueDescriptors() {
  CloseDescriptor(eventFd);
  CloseDescriptor(epollFd);
}

MessageQueue::MessageQueue(DWORD threadId, std::shared_ptr<QueueDescriptors> descriptors)
    : threadId_(threadId),
      descriptors_(std::move(descriptors)),
      eventFd_(descriptors_->eventFd),
      epollFd_(descriptors_->epollFd) {}

MessageQueue::~MessageQueue() = default;

std::shared_ptr<MessageQueue> MessageQueue::Create(DWORD threadId,
                                                   std::shared_ptr<QueueDescriptors> kept) {
  if (!kept) kept = QueueDescriptors::Make();
  if (!kept) return nullptr;
  std::shared_ptr<MessageQueue> queue(new MessageQueue(threadId, std::move(kept)));
  // A queue it replaced is let go here, after the table's lock.
  const std::shared_ptr<MessageQueue> replaced = Queues().Put(threadId, queue);
  return queue;
}

std::shared_ptr<MessageQueue> MessageQueue::Find(DWORD threadId) {
  return Queues().Find(threadId);
}

MessageQueue* MessageQueue::Current() { return CurrentShared().get(); }

std::shared_ptr<MessageQueue> MessageQueue::CurrentShared() {
  if (t_contextGone) return nullptr;
  if (!t_context.queue) t_context.queue = Create(CallerThreadId());
  return t_context.queue;
}

void MessageQueue::AdoptForCurrentThread(DWORD threadId, std::shared_ptr<MessageQueue> queue) {
  t_threadId = threadId;
  t_context.queue = std::move(queue);
}

void MessageQueue::CloseCurrent() {
  if (!t_contextGone && t_context.queue) t_context.queue->Close();
}

void MessageQueue::Close() {
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(messages_);
  }
  // Released after the table's lock, never inside it.
  const std::shared_ptr<MessageQueue> self = Queues().Remove(threadId_, this);
}

bool MessageQueue::Post(UINT message, WPARAM wParam, LPARAM lParam) {
  Entry entry;
  entry.msg.message = message;
  entry.msg.wParam = wParam;
  entry.msg.lParam = lParam;
  return Append(std::move(entry));
}

bool MessageQueue::PostTagged(UINT message, WPARAM wParam, LPARAM lParam, uint64_t tag,
                              LiveCheck isLive) {
  Entry entry;
  entry.msg.message = message;
  entry.msg.wParam = wParam;
  entry.msg.lParam = lParam;
  entry.tag = tag;
  entry.isLive = isLive;
  return Append(std::move(entry));
}

bool MessageQueue::Append(Entry entry) {
  entry.msg.time = GetTickCount();
  // The owner posting to itself is not waiting: Get looks at the messages before it waits.
  const bool fromOwner = t_threadId == threadId_;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    messages_.push_back(std::move(entry));
    if (!fromOwner) {
      wake = !signalled_;
      signalled_ = true;
    }
  }
  if (wake) {
    uint64_t one = 1;
    while (::write(eventFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void MessageQueue::Wake() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    while (::write(eventFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

bool MessageQueue::Get(MSG* msg, bool wait, bool remove) {
  for (;;) {
    QueueDueTimers(MonotonicMilliseconds());
    bool haveMessage;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      haveMessage = !messages_.empty();
    }
    // With messages waiting the reactor is still polled every few messages, so a busy queue
    // does not starve sockets; what it finds goes behind the messages that wait either way.
    const bool pollDue = !haveMessage || ++takenWithoutPoll_ >= kMessagesPerPoll;
    if (pollDue && (!haveMessage || !watchersByToken_.empty() || socketHost_ != nullptr)) {
      takenWithoutPoll_ = 0;
      int timeout = (haveMessage || !wait) ? 0 : MillisecondsToNextTimer(MonotonicMilliseconds());
      WaitAndDispatch(timeout);
      QueueDueTimers(MonotonicMilliseconds());
    }
    if (TakeFront(msg, remove)) return true;
    if (!wait) return false;
  }
}

bool MessageQueue::TakeFront(MSG* msg, bool remove) {
  for (;;) {
    Entry front;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (messages_.empty()) return false;
      front = messages_.front();
      if (remove) messages_.pop_front();
    }
    // Asked outside the queue's lock: the check takes the registration's lock, under which the
    // socket layer posts to this queue.
    if (front.isLive != nullptr && !front.isLive(front.tag)) {
      if (!remove) {
        // Only this thread takes entries out and others only append (or empty the queue as it
        // closes), so the front, if any, is still the entry just looked at.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!messages_.empty()) messages_.pop_front();
      }
      continue;
    }
    *msg = front.msg;
    if (remove && front.fromTimer) {
      auto it = timers_.find(static_cast<UINT>(msg->wParam));
      if (it != timers_.end()) it->second.pending = false;
    }
    return true;
  }
}

void MessageQueue::QueueDueTimers(uint64_t now) {
  for (auto& [id, timer] : timers_) {
    if (timer.nextDue > now) continue;
    if (!timer.pending) {
      timer.pending = true;
      Entry entry;
      entry.msg.message = WM_TIMER;
      entry.msg.wParam = id;
      entry.msg.time = GetTickCount();
      entry.fromTimer = true;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(entry);
    }
    // Keep the period's phase, but after a stall start afresh instead of catching up.
    uint64_t next = timer.nextDue + timer.elapse;
    timer.nextDue = next > now ? next : now + timer.elapse;
  }
}

int MessageQueue::MillisecondsToNextTimer(uint64_t now) const {
  if (timers_.empty()) return -1;
  uint64_t earliest = UINT64_MAX;
  for (const auto& entry : timers_) earliest = std::min(earliest, entry.second.nextDue);
  if (earliest <= now) return 0;
  uint64_t wait = earliest - now;
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

void MessageQueue::WaitAndDispatch(int timeoutMs) {
  epoll_event events[kMaxEventsPerWait];
  int count = ::epoll_wait(epollFd_, events, kMaxEventsPerWait, timeoutMs);
  if (count < 0) return;  // EINTR: the caller looks again
  for (int i = 0; i < count; ++i) {
    uint64_t token = events[i].data.u64;
    if (token == kEventFdToken) {
      uint64_t value;
      while (::read(eventFd_, &value, sizeof value) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
      }
      if (socketHost_ != nullptr) socketHost_->OnWake();
      continue;
    }
    if (token >= kFirstSocketTag) {
      if (socketHost_ != nullptr) socketHost_->OnSocketReady(token, events[i].events);
      continue;
    }
    // A handler may have unwatched this descriptor earlier in the batch; its event is stale then.
    auto it = watchersByToken_.find(token);
    if (it == watchersByToken_.end()) continue;
    std::shared_ptr<Watcher> watcher = it->second;  // keeps the handler alive while it runs
    watcher->handler(events[i].events);
  }
}

UINT MessageQueue::SetTimer(UINT id, UINT elapse) {
  if (elapse < kMinTimerElapse) elapse = kMinTimerElapse;
  if (elapse > kMaxTimerElapse) elapse = kMaxTimerElapse;
  if (id == 0) {
    while (nextTimerId_ == 0 || timers_.count(nextTimerId_) != 0) ++nextTimerId_;
    id = nextTimerId_++;
  }
  Timer& timer = timers_[id];  // an existing timer keeps its pending WM_TIMER
  timer.elapse = elapse;
  timer.nextDue = MonotonicMilliseconds() + elapse;
  return id;
}

bool MessageQueue::KillTimer(UINT id) {
  if (timers_.erase(id) == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = messages_.begin(); it != messages_.end();) {
    if (it->fromTimer && it->msg.wParam == id)
      it = messages_.erase(it);
    else
      ++it;
  }
  return true;
}

bool MessageQueue::Watch(int fd, uint32_t events, std::function<void(uint32_t)> handler) {
  if (fd < 0 || !handler) {
    errno = EINVAL;
    return false;
  }
  if (tokensByFd_.count(fd) != 0) {
    errno = EEXIST;
    return false;
  }
  if (nextToken_ >= kFirstSocketTag) {
    errno = ENOSPC;
    return false;
  }
  uint64_t token = nextToken_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  auto watcher = std::make_shared<Watcher>();
  watcher->fd = fd;
  watcher->token = token;
  watcher->handler = std::move(handler);
  watchersByToken_[token] = std::move(watcher);
  tokensByFd_[fd] = token;
  return true;
}

bool MessageQueue::Modify(int fd, uint32_t events) {
  auto it = tokensByFd_.find(fd);
  if (it == tokensByFd_.end()) {
    errno = ENOENT;
    return false;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = it->second;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void MessageQueue::UnwatchAll() {
  for (const auto& [fd, token] : tokensByFd_) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  tokensByFd_.clear();
  watchersByToken_.clear();
}

void MessageQueue::Unwatch(int fd) {
  auto it = tokensByFd_.find(fd);
  if (it == tokensByFd_.end()) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly if fd was closed
  watchersByToken_.erase(it->second);
  tokensByFd_.erase(it);
}
