#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_notifier.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/message_queue.h"
#include "platform/socket_messages.h"
#include "platform/thread_priority.h"
#include "platform/thread_run.h"
#include "platform/thread_table.h"

namespace socket_notifier {
namespace {

constexpr size_t kShardCount = 64;
// The notification thread's time slice (the scheduler's own default is some milliseconds).
constexpr unsigned kNotificationSliceMicroseconds = 100;

enum class Phase { Idle, Connecting, Connected, Listening, Datagram };

class Notifier;
struct Record;

// Changes a record's host, under its shard's lock, keeping the hosts' counts.
void SetHost(Record& r, std::shared_ptr<Notifier> host);

// What a registration knows of its socket without asking the system.
struct SocketFacts {
  struct Address {
    DWORD address = 0;
    WORD port = 0;
  };
  int statusFlags = -1;  // those of fcntl(F_GETFL) as the socket's mode has them; -1: not known
  // An accepted socket's descriptor is non-blocking from its accept on, while its mode stays
  // blocking until notifications are selected: the descriptor is made blocking only before a
  // call that would block in that mode (CheckTagForBlockingCall), which most sessions never make.
  bool descriptorNonBlocking = false;
  // The bytes waiting on a connection that the peer has ended cleanly (-1: not known): nothing
  // more can arrive, so the count holds until the next receive.
  int endedWaiting = -1;
  bool receiveShut = false;  // shut down for receiving here (which Linux also shows as an end)
  // A connected stream socket's two addresses, which do not change while it stays one.
  bool peerKnown = false;
  bool localKnown = false;
  Address peer;
  Address local;
};

// One registration of a socket. Guarded by the lock of its shard.
struct Record {
  SOCKET fd = INVALID_SOCKET;
  SocketTag tag = kNoSocketTag;
  DWORD owner = 0;                         // thread mode: the thread that gets the messages
  SocketNotifyFunction callback = nullptr;  // callback mode
  void* context = nullptr;

  // What the socket is; carried over when a registration is replaced.
  Phase phase = Phase::Idle;
  bool peerEnded = false;  // the peer sent its end, or the connection broke
  bool broken = false;     // reset or error: nothing can be sent any more
  bool drained = false;    // peerEnded and nothing left to receive
  int pendingConnectError = 0;  // errno of a connect that ended before it could wait
  SocketFacts facts;

  // The selection and the re-enabling state of each event.
  DWORD selected = 0;
  bool readArmed = false;
  bool writeArmed = false;
  bool acceptArmed = false;
  bool oobArmed = false;
  bool closePosted = false;  // the one FD_CLOSE of this registration has been given
  bool closing = false;      // shut down by another thread; its owner will close it

  std::shared_ptr<Notifier> host;  // whose epoll set holds it, when it is in one (see SetHost)
  bool inSet = false;
  uint32_t armed = 0;  // the events its entry waits for; 0 once a one-shot entry has fired
  // Edge entries (see Arm): whether this registration may have one, whether its entry is one,
  // and whether the next Arm must ask epoll to look at the socket again though nothing changed.
  bool edgeAllowed = true;
  bool armedEdge = false;
  bool lookAgain = false;
  int dispatching = 0;  // callbacks running for it on the notification thread

  ~Record() { SetHost(*this, nullptr); }
};

struct Shard {
  std::mutex mutex;
  std::condition_variable dispatchDone;
  std::unordered_map<SOCKET, std::shared_ptr<Record>> records;
};

// Never destroyed: threads may still use sockets while the process exits.
Shard& ShardOf(SOCKET s) {
  static Shard* shards = new Shard[kShardCount];
  return shards[static_cast<unsigned>(s) % kShardCount];
}

std::atomic<uint32_t> g_generation{0};

SocketTag NewTag(SOCKET s) {
  uint32_t generation;
  do {
    generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (generation == 0);
  return static_cast<SocketTag>(generation) << 32 | static_cast<uint32_t>(s);
}

SOCKET SocketOfTag(SocketTag tag) { return static_cast<SOCKET>(tag & 0xFFFFFFFFu); }

// One thread's sockets: entries in the epoll instance of that thread's message queue (so that
// the thread has one epoll instance and one eventfd in all), handled inside its GetMessage, and
// the closes that other threads have left to it.
class Notifier final : public SocketHost {
 public:
  // For the calling thread, hung into its queue; null when the thread has no queue.
  static std::shared_ptr<Notifier> Create(DWORD threadId);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  DWORD threadId() const { return threadId_; }
  int epollFd() const { return queue_->epollFd(); }
  MessageQueue& queue() const { return *queue_; }

  // Leaves a close to this notifier's thread; false when the thread has ended.
  bool QueueClose(SocketTag tag);
  // On the notifier's thread: one socket's readiness, and the closes left to it.
  void OnSocketReady(uint64_t tag, uint32_t events) override { Process(tag, events); }
  void OnWake() override { RunQueuedCloses(); }
  // On the notifier's thread as it ends: no more closes are accepted, the queue no longer
  // calls it; returns the closes that wait.
  std::vector<SocketTag> Retire();

  // The records whose host this is (changed under their shard's lock): the notifier's end
  // looks for its sockets only when it has any.
  std::atomic<int> hosted{0};

 private:
  Notifier(DWORD threadId, std::shared_ptr<MessageQueue> queue)
      : threadId_(threadId), queue_(std::move(queue)) {}
  void RunQueuedCloses();
  void Process(SocketTag tag, uint32_t events);

  const DWORD threadId_;
  // Kept for the epoll instance: records of other threads may still name this host.
  const std::shared_ptr<MessageQueue> queue_;
  std::mutex mutex_;  // guards closes_ and alive_
  std::vector<SocketTag> closes_;
  bool alive_ = true;
};

// The notifiers of the threads that have one, by thread id.
ThreadTable<Notifier>& Notifiers() {
  static auto* table = new ThreadTable<Notifier>;
  return *table;
}

std::shared_ptr<Notifier> FindNotifier(DWORD threadId) { return Notifiers().Find(threadId); }

void RetireNotifier(const std::shared_ptr<Notifier>& notifier);

// The calling thread's notifier; its end retires it.
struct ThreadNotifier {
  std::shared_ptr<Notifier> notifier;
  bool failed = false;
  bool retired = false;  // a run ended on this thread and the reset for the next has not come
  ~ThreadNotifier() { Retire(); }
  void Retire() {
    if (notifier) RetireNotifier(notifier);
    retired = true;
  }
};
thread_local ThreadNotifier t_notifier;

// The calling thread's notifier, made and watched by its reactor on first use; null when the
// descriptors for it cannot be had.
std::shared_ptr<Notifier> CurrentNotifier() {
  if (t_notifier.notifier || t_notifier.failed) return t_notifier.notifier;
  std::shared_ptr<Notifier> notifier = Notifier::Create(CallerThreadId());
  if (!notifier) {
    t_notifier.failed = true;
    return nullptr;
  }
  t_notifier.notifier = notifier;
  // A notifier of an earlier run under this id is let go here, after the table's lock.
  const std::shared_ptr<Notifier> replaced = Notifiers().Put(notifier->threadId(), notifier);
  return notifier;
}

// The thread that hosts callback-mode sockets and sockets of threads without a notifier.
struct NotificationThread {
  std::once_flag started;
  std::mutex mutex;
  std::condition_variable readyChanged;
  bool ready = false;
  std::shared_ptr<Notifier> notifier;
  DWORD threadId = 0;
};

NotificationThread& TheNotificationThread() {
  static NotificationThread* thread = new NotificationThread;
  return *thread;
}

void NotificationThreadMain() {
  // This thread accepts the connections of every listening service and hands them over: its
  // turns are short, and a turn that waits behind the sessions' threads keeps every connection
  // it would accept waiting too.
  SetCurrentThreadShortSlice(kNotificationSliceMicroseconds);
  NotificationThread& nt = TheNotificationThread();
  std::shared_ptr<Notifier> notifier = CurrentNotifier();
  {
    std::lock_guard<std::mutex> lock(nt.mutex);
    nt.notifier = notifier;
    nt.threadId = CallerThreadId();
    nt.ready = true;
  }
  nt.readyChanged.notify_all();
  if (!notifier) return;
  MSG msg;
  for (;;) GetMessage(&msg);  // runs the reactor; nothing is ever posted here
}

std::shared_ptr<Notifier> NotificationNotifier() {
  NotificationThread& nt = TheNotificationThread();
  std::call_once(nt.started, [&nt] {
    try {
      std::thread(NotificationThreadMain).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(nt.mutex);
      nt.ready = true;
      return;
    }
    std::unique_lock<std::mutex> lock(nt.mutex);
    nt.readyChanged.wait(lock, [&nt] { return nt.ready; });
  });
  std::lock_guard<std::mutex> lock(nt.mutex);
  return nt.notifier;
}

bool OnNotificationThread() {
  NotificationThread& nt = TheNotificationThread();
  std::lock_guard<std::mutex> lock(nt.mutex);
  return nt.ready && nt.threadId == CallerThreadId();
}

// --- Records, under their shard's lock ---------------------------------------------------------

void Disarm(Record& r) {
  if (r.inSet && r.host) ::epoll_ctl(r.host->epollFd(), EPOLL_CTL_DEL, r.fd, nullptr);
  r.inSet = false;
  r.armed = 0;
  r.armedEdge = false;
  r.lookAgain = false;
}

// The notifier that should watch the record: the notification thread for callbacks; else the
// owner's own, when the owner is the caller or already has one.
std::shared_ptr<Notifier> ChooseHost(const Record& r) {
  if (r.callback) return NotificationNotifier();
  if (r.owner == CallerThreadId()) {
    if (std::shared_ptr<Notifier> own = CurrentNotifier()) return own;
  } else if (std::shared_ptr<Notifier> owners = FindNotifier(r.owner)) {
    return owners;
  }
  return NotificationNotifier();
}

// The epoll events the record waits for now, by the re-enabling rules.
uint32_t Interest(const Record& r) {
  if (r.closing || r.selected == 0) return 0;
  const DWORD sel = r.selected;
  uint32_t events = 0;
  switch (r.phase) {
    case Phase::Idle:
      break;
    case Phase::Listening:
      if ((sel & FD_ACCEPT) && r.acceptArmed) events |= EPOLLIN;
      break;
    case Phase::Connecting:
      events |= EPOLLOUT;
      break;
    case Phase::Connected: {
      const bool readWanted = (sel & FD_READ) && r.readArmed && !r.drained;
      // The close comes after the reads: while a read is given and not yet answered by a
      // receive, the end of the connection is not looked for.
      const bool closeWanted =
          (sel & FD_CLOSE) && !r.closePosted && (!(sel & FD_READ) || r.readArmed);
      if (readWanted)
        events |= EPOLLIN | EPOLLRDHUP;
      else if (closeWanted)
        events |= EPOLLRDHUP;
      if ((sel & FD_WRITE) && r.writeArmed && !r.broken) events |= EPOLLOUT;
      if ((sel & FD_OOB) && r.oobArmed && !r.broken) events |= EPOLLPRI;
      break;
    }
    case Phase::Datagram:
      if ((sel & FD_READ) && r.readArmed) events |= EPOLLIN;
      if ((sel & FD_WRITE) && r.writeArmed) events |= EPOLLOUT;
      break;
  }
  return events;
}

// The events an edge entry of a connected socket waits for. Its reads and its end stay watched
// while a given FD_READ waits for its receive (so that the receive need not arm the entry again);
// urgent data is watched too, since a read stops at its mark with bytes left behind.
uint32_t EdgeInterest(const Record& r) {
  if (r.closing || r.selected == 0) return 0;
  const DWORD sel = r.selected;
  uint32_t events = 0;
  if ((sel & FD_READ) && !r.drained)
    events |= EPOLLIN | EPOLLRDHUP | EPOLLPRI;
  else if ((sel & FD_CLOSE) && !r.closePosted)
    events |= EPOLLRDHUP;
  if ((sel & FD_WRITE) && r.writeArmed && !r.broken) events |= EPOLLOUT;
  if ((sel & FD_OOB) && r.oobArmed && !r.broken) events |= EPOLLPRI;
  return events;
}

// Whether the record's entry is to be an edge entry: a connected socket watched by its owner's
// own notifier (which decides from the readiness it waited for), until the socket has shown
// readiness that nobody asked for.
bool WantsEdge(const Record& r) {
  return r.edgeAllowed && r.phase == Phase::Connected && !r.callback && r.host &&
         r.host->threadId() == r.owner;
}

// Brings the record's entry in its host's set in line with what it waits for. An entry is
// one-shot: after it fires it stays disabled until armed again here, so readiness that nobody
// asked for (data that waits for a receive, a broken connection) never keeps a thread busy.
// A connected socket's entry on its owner's notifier is an edge entry instead, which stays armed
// when it fires: a receive that leaves nothing behind then needs no call to arm it again, since
// the next bytes make a new edge. A receive that may have left bytes (a full read, a peek, a
// splice), or one after the peer's end, has epoll look at the socket again (lookAgain); readiness
// that came while a given FD_READ still waited for its receive, and urgent data, turn the
// registration's entry back to one-shot for good.
void Arm(Record& r) {
  const bool edge = WantsEdge(r);
  const uint32_t wanted = edge ? EdgeInterest(r) : Interest(r);
  if (wanted == 0) {
    // A one-shot entry that has fired is silent already, hang-ups included, and is kept for
    // re-arming. An edge entry of a socket that waits for nothing more (its end given) stays
    // as it is until the socket's close takes it out: only a new event of the socket's could
    // still make an edge, and that is dropped as nothing is due.
    if (r.inSet && (r.armed == 0 || (edge && r.armedEdge && !r.closing && r.selected != 0)))
      return;
    Disarm(r);
    return;
  }
  // An entry that waits, unfired, for these very events needs nothing (a receive in a loop
  // re-arms FD_READ on every call).
  if (r.inSet && r.armed == wanted && r.armedEdge == edge && !r.lookAgain) return;
  if (!r.host) SetHost(r, ChooseHost(r));
  if (!r.host) return;
  r.lookAgain = false;
  epoll_event ev{};
  ev.events = wanted | (edge ? EPOLLET : EPOLLONESHOT);
  ev.data.u64 = r.tag;
  if (r.inSet) {
    if (::epoll_ctl(r.host->epollFd(), EPOLL_CTL_MOD, r.fd, &ev) == 0) {
      r.armed = wanted;
      r.armedEdge = edge;
      return;
    }
    r.inSet = false;
  }
  if (::epoll_ctl(r.host->epollFd(), EPOLL_CTL_ADD, r.fd, &ev) == 0) {
    r.inSet = true;
    r.armed = wanted;
    r.armedEdge = edge;
  }
}

// Linux releases the descriptor even when close reports EINTR.
void CloseDescriptor(SOCKET s) { ::close(s); }

// Takes the registration out of the table under the shard's lock (held by `lock`), lets go of
// the lock, then closes the descriptor: a close of a connection does the protocol's work, which
// the other sockets of the shard need not wait for. Until the close the number stays taken, so
// no new socket can get it; events fetched meanwhile find no record and are dropped. The entry
// leaves the epoll set with the close (one call less), unless another descriptor still holds the
// socket (a child process that has not yet run its program): its events then carry this
// registration's tag, which no later registration has, and are dropped.
// Takes its own reference: the table's, which a caller may have passed, goes with the erase.
void CloseUnlocking(std::unique_lock<std::mutex>& lock, Shard& shard, std::shared_ptr<Record> r) {
  r->inSet = false;
  r->armed = 0;
  r->armedEdge = false;
  SetHost(*r, nullptr);
  shard.records.erase(r->fd);
  lock.unlock();
  CloseDescriptor(r->fd);
}

struct Delivery {
  DWORD event;
  int error;
};

int SocketErrorOf(SOCKET s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// The socket's state now, as poll tells it.
short PollState(const Record& r) {
  pollfd p{r.fd, static_cast<short>(POLLIN | POLLOUT | POLLPRI | POLLRDHUP), 0};
  while (::poll(&p, 1, 0) < 0 && errno == EINTR) {
  }
  return p.revents;
}

// The state that Evaluate decides from. The events epoll found as its wait returned are that
// state when nothing could have taken any readiness away since: the socket's owner is the thread
// that waited, which has run none of its own code since the wait (a listener's readiness is
// used as it is by any thread: an accept with nothing waiting only finds nothing). Readiness
// that came since the wait is not lost either way, as the entry is armed again after Evaluate
// and epoll looks at the socket then. Otherwise, and when the events tell of the peer's end
// without readable bytes (which could be the state of an entry armed without EPOLLIN, and must
// not be taken for a drained connection), the socket is asked.
short StateForEvaluate(const Record& r, uint32_t events, DWORD waiterThread) {
  const bool fresh = r.phase == Phase::Listening || (!r.callback && r.owner == waiterThread);
  if (!fresh) return PollState(r);
  static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLPRI == POLLPRI &&
                EPOLLERR == POLLERR && EPOLLHUP == POLLHUP && EPOLLRDHUP == POLLRDHUP);
  const short st = static_cast<short>(events & (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLERR |
                                                 EPOLLHUP | EPOLLRDHUP));
  if (r.phase == Phase::Connected && !(st & POLLIN) && (st & (POLLRDHUP | POLLHUP | POLLERR)))
    return PollState(r);
  return st;
}

// Decides from the socket's state (see StateForEvaluate) which events are due, and marks them
// given.
std::vector<Delivery> Evaluate(Record& r, short st) {
  std::vector<Delivery> due;
  const DWORD sel = r.selected;
  switch (r.phase) {
    case Phase::Idle:
      break;
    case Phase::Listening:
      if ((sel & FD_ACCEPT) && r.acceptArmed && (st & POLLIN)) {
        due.push_back({FD_ACCEPT, 0});
        r.acceptArmed = false;
      }
      break;
    case Phase::Connecting: {
      int error = r.pendingConnectError;
      r.pendingConnectError = 0;
      if (error == 0) error = SocketErrorOf(r.fd);
      if (error == 0 && !(st & POLLOUT)) break;  // still connecting
      if (error != 0) {
        r.phase = Phase::Idle;
      } else {
        r.phase = Phase::Connected;
        r.writeArmed = true;  // FD_WRITE follows the connect
      }
      if (sel & FD_CONNECT) due.push_back({FD_CONNECT, error == 0 ? 0 : WinsockErrorFromErrno(error)});
      break;
    }
    case Phase::Connected: {
      // Whether bytes wait: readable with no end and no error in sight means they do, not
      // readable means none do; only a readable socket whose peer has ended (or that failed)
      // needs the count to tell the last bytes from the end.
      int waiting = 0;
      bool counted = false;
      if ((st & POLLIN) && !(st & (POLLRDHUP | POLLHUP | POLLERR)))
        waiting = 1;
      else if ((st & POLLIN) && ::ioctl(r.fd, FIONREAD, &waiting) == 0)
        counted = true;
      else
        waiting = 0;
      const bool hangUp = (st & (POLLHUP | POLLERR)) != 0;
      if (hangUp || (st & POLLRDHUP)) r.peerEnded = true;
      if (hangUp) r.broken = true;
      // An end (not one of our own receive shutdowns) lets no more bytes in: the count stands
      // until a receive takes some. After a failure (a reset) only an empty count is sure to
      // stand, as the system may drop what waited.
      const bool failed = (st & POLLERR) != 0;
      r.facts.endedWaiting =
          counted && !r.facts.receiveShut && (!failed || waiting == 0) ? waiting : -1;
      if ((sel & FD_READ) && r.readArmed && waiting > 0) {
        due.push_back({FD_READ, 0});
        r.readArmed = false;
      }
      if ((sel & FD_OOB) && r.oobArmed && (st & POLLPRI) && !hangUp) {
        due.push_back({FD_OOB, 0});
        r.oobArmed = false;
      }
      if ((sel & FD_WRITE) && r.writeArmed && (st & POLLOUT) && !r.broken) {
        due.push_back({FD_WRITE, 0});
        r.writeArmed = false;
      }
      if (r.peerEnded && waiting == 0) r.drained = true;
      if (r.peerEnded && !r.closePosted && (sel & FD_CLOSE) && (waiting == 0 || !(sel & FD_READ))) {
        due.push_back({FD_CLOSE, 0});
        r.closePosted = true;
      }
      break;
    }
    case Phase::Datagram:
      if (st & POLLERR) SocketErrorOf(r.fd);  // an ICMP error: taking it clears it
      if ((sel & FD_READ) && r.readArmed && (st & POLLIN)) {
        due.push_back({FD_READ, 0});
        r.readArmed = false;
      }
      if ((sel & FD_WRITE) && r.writeArmed && (st & POLLOUT)) {
        due.push_back({FD_WRITE, 0});
        r.writeArmed = false;
      }
      break;
  }
  return due;
}

// The liveness check of a posted socket message: its registration still holds the number and
// is not being closed. Asked as the owner thread fetches the message, so an event that waited in
// the queue while its socket was closed (and the number perhaps reused) is dropped there.
bool IsLive(uint64_t tag) {
  const SOCKET s = SocketOfTag(tag);
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  return it != shard.records.end() && it->second->tag == tag && !it->second->closing;
}

UINT MessageOf(DWORD event) {
  switch (event) {
    case FD_ACCEPT: return WM_SOCKET_ACCEPT;
    case FD_READ: return WM_SOCKET_READ;
    case FD_WRITE: return WM_SOCKET_WRITE;
    case FD_CLOSE: return WM_SOCKET_CLOSE;
    case FD_CONNECT: return WM_SOCKET_CONNECT;
    default: return WM_SOCKET_OOB;
  }
}

// What the socket is, for a number that no registration describes yet.
bool Probe(SOCKET s, Phase* phase) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  if (type == SOCK_DGRAM) {
    *phase = Phase::Datagram;
    return true;
  }
  int listening = 0;
  length = sizeof listening;
  if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
    *phase = Phase::Listening;
    return true;
  }
  sockaddr_storage peer{};
  length = sizeof peer;
  *phase = ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? Phase::Connected
                                                                               : Phase::Idle;
  return true;
}

// --- Notifier ------------------------------------------------------------------------------------

void SetHost(Record& r, std::shared_ptr<Notifier> host) {
  if (r.host == host) return;
  if (r.host) r.host->hosted.fetch_sub(1, std::memory_order_relaxed);
  if (host) host->hosted.fetch_add(1, std::memory_order_relaxed);
  r.host = std::move(host);
}

std::shared_ptr<Notifier> Notifier::Create(DWORD threadId) {
  std::shared_ptr<MessageQueue> queue = MessageQueue::CurrentShared();
  if (!queue) return nullptr;
  std::shared_ptr<Notifier> notifier(new Notifier(threadId, queue));
  queue->SetSocketHost(notifier.get());
  return notifier;
}

bool Notifier::QueueClose(SocketTag tag) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return false;
    closes_.push_back(tag);
  }
  queue_->Wake();
  return true;
}

std::vector<SocketTag> Notifier::Retire() {
  queue_->SetSocketHost(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = false;
  return std::move(closes_);
}

void CloseQueued(SocketTag tag) {
  const SOCKET s = SocketOfTag(tag);
  Shard& shard = ShardOf(s);
  std::unique_lock<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  if (it == shard.records.end() || it->second->tag != tag) return;
  CloseUnlocking(lock, shard, it->second);
}

void Notifier::RunQueuedCloses() {
  std::vector<SocketTag> closes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closes.swap(closes_);
  }
  for (SocketTag tag : closes) CloseQueued(tag);
}

// One socket's readiness. The tag of the entry that fired must still be the registration's and
// this notifier its host; anything else is a stale event of a number that has since been closed
// and perhaps reused, and is dropped.
void Notifier::Process(SocketTag tag, uint32_t events) {
  const SOCKET s = SocketOfTag(tag);
  Shard& shard = ShardOf(s);
  std::unique_lock<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  if (it == shard.records.end()) return;
  std::shared_ptr<Record> r = it->second;
  if (r->tag != tag || r->host.get() != this || !r->inSet) return;
  // A one-shot entry has fired and waits for nothing until armed again; an edge entry still waits.
  if (!r->armedEdge) r->armed = 0;
  const bool readWasArmed = r->readArmed;
  const short state = StateForEvaluate(*r, events, threadId_);
  std::vector<Delivery> due = Evaluate(*r, state);
  // Bytes that came while a given FD_READ had no receive yet, or urgent data: the entry goes
  // back to one-shot (see Arm).
  if (r->armedEdge && ((state & POLLPRI) || ((events & EPOLLIN) && !readWasArmed)))
    r->edgeAllowed = false;

  if (!r->callback) {
    if (due.empty()) {
      Arm(*r);
      return;
    }
    // Each message carries the registration's tag and is checked again when it is fetched. The
    // owner's queue is this notifier's own when the owner waited here (no look-up in the table
    // of queues, which every thread's posts share).
    const std::shared_ptr<MessageQueue> queue =
        r->owner == threadId_ ? queue_ : MessageQueue::Find(r->owner);
    for (const Delivery& d : due) {
      const LPARAM lParam = d.event == FD_CONNECT ? d.error : 0;
      if (!queue || !queue->PostTagged(MessageOf(d.event), static_cast<WPARAM>(s), lParam, tag,
                                       &IsLive)) {
        CloseUnlocking(lock, shard, r);  // the owner thread has ended: an orphan
        return;
      }
    }
    Arm(*r);
    return;
  }

  Arm(*r);
  if (due.empty()) return;
  ++r->dispatching;
  const SocketNotifyFunction callback = r->callback;
  void* const context = r->context;
  lock.unlock();
  for (const Delivery& d : due) {
    try {
      callback(context, s, tag, d.event, d.error);
    } catch (...) {
      // A callback's failure is its own; the notification thread goes on.
    }
  }
  lock.lock();
  --r->dispatching;
  shard.dispatchDone.notify_all();
}

// On a notifier's own thread as that thread ends: the closes left to it are done now, and the
// sockets it watched go to the notification thread, whose next event for a socket of this
// thread closes it as an orphan.
void RetireNotifier(const std::shared_ptr<Notifier>& notifier) {
  std::vector<SocketTag> closes = notifier->Retire();
  const std::shared_ptr<Notifier> removed =
      Notifiers().Remove(notifier->threadId(), notifier.get());
  for (SocketTag tag : closes) CloseQueued(tag);
  // Most threads have closed all their sockets by now: no walk of every shard for them.
  if (notifier->hosted.load(std::memory_order_relaxed) == 0) return;
  for (size_t i = 0; i < kShardCount; ++i) {
    Shard& shard = ShardOf(static_cast<SOCKET>(i));
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& [fd, r] : shard.records) {
      if (r->host != notifier) continue;
      Disarm(*r);
      SetHost(*r, nullptr);
      if (r->selected != 0 && !r->closing) {
        SetHost(*r, NotificationNotifier());
        Arm(*r);
      }
    }
  }
}

// The calling thread's notifier exists from its first socket call on, so that a close asked by
// another thread is always left to it rather than done under its feet.
void EnsureCallerNotifier() {
  if (!t_notifier.notifier && !t_notifier.failed) CurrentNotifier();
}

}  // namespace

}  // namespace socket_notifier

// The notifier is retired as at the thread's exit and then let go (as the member goes after the
// destructor's body); its records have been handed to the notification thread by then.
void thread_run::EndSocketNotifier() {
  using socket_notifier::t_notifier;
  if (t_notifier.retired) return;
  t_notifier.Retire();
  t_notifier.notifier.reset();
}

// The next run makes its own notifier, under its own thread id, on its first socket call.
void thread_run::ResetSocketNotifier() {
  using socket_notifier::t_notifier;
  if (t_notifier.notifier) t_notifier.Retire();  // one made on the way out, after the end
  t_notifier.notifier.reset();
  t_notifier.failed = false;
  t_notifier.retired = false;
}

namespace socket_notifier {

// --- Interface -----------------------------------------------------------------------------------

bool StartNotificationThread() { return NotificationNotifier() != nullptr; }

namespace {

// What a registration starts from when the caller knows the socket (one it has just made or
// accepted), so that nothing needs to be asked of the system.
struct Known {
  Phase phase = Phase::Idle;
  SocketFacts facts;
};

// The status flags of a socket that socket() or accept4() has just made, without O_NONBLOCK.
constexpr int kFreshStatusFlags = O_RDWR;

// Register, with what the socket is already known (a socket just made or accepted) or else
// probed; a socket that is handed over (registered already) keeps what its registration knew
// and needs no probe.
SocketTag RegisterAs(SOCKET s, DWORD ownerThreadId, SocketNotifyFunction callback, void* context,
                     const Known* known) {
  if (s < 0) {
    WSASetLastError(WSAENOTSOCK);
    return kNoSocketTag;
  }
  Shard& shard = ShardOf(s);
  bool registered;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    registered = shard.records.count(s) != 0;
  }
  Known probed = known != nullptr ? *known : Known{};
  bool described = known != nullptr;
  if (!described && !registered) {
    if (!Probe(s, &probed.phase)) {
      WSASetLastError(WSAENOTSOCK);
      return kNoSocketTag;
    }
    described = true;
  }
  const DWORD caller = CallerThreadId();
  if (!callback && (ownerThreadId == 0 || ownerThreadId == caller)) EnsureCallerNotifier();
  // Made before the lock, which the shard's other sockets share.
  auto r = std::make_shared<Record>();
  r->fd = s;
  r->tag = NewTag(s);
  r->owner = callback ? 0 : (ownerThreadId != 0 ? ownerThreadId : caller);
  r->callback = callback;
  r->context = context;
  r->phase = probed.phase;
  r->facts = probed.facts;
  std::lock_guard<std::mutex> lock(shard.mutex);
  std::shared_ptr<Record>& slot = shard.records[s];
  if (!slot && !described) {
    // Its registration ended meanwhile (closed by another thread): nothing describes it.
    shard.records.erase(s);
    WSASetLastError(WSAENOTSOCK);
    return kNoSocketTag;
  }
  if (slot) {
    // A socket handed over: it stays what it is, but its selection was the old owner's.
    Disarm(*slot);
    SetHost(*slot, nullptr);
    r->phase = slot->phase;
    r->peerEnded = slot->peerEnded;
    r->broken = slot->broken;
    r->drained = slot->drained;
    r->pendingConnectError = slot->pendingConnectError;
    r->facts = slot->facts;
  }
  slot = r;
  return r->tag;
}

// The record that the tag names, under the shard's lock held by the caller; null when the
// registration is gone or being closed.
Record* FindLive(Shard& shard, SOCKET s, SocketTag tag) {
  auto it = shard.records.find(s);
  if (it == shard.records.end()) return nullptr;
  Record& r = *it->second;
  if ((tag != kNoSocketTag && r.tag != tag) || r.closing) return nullptr;
  return &r;
}

}  // namespace

SocketTag Register(SOCKET s, DWORD ownerThreadId, SocketNotifyFunction callback, void* context) {
  return RegisterAs(s, ownerThreadId, callback, context, nullptr);
}

SocketTag RegisterNew(SOCKET s, bool datagram, DWORD ownerThreadId, SocketNotifyFunction callback,
                      void* context) {
  Known fresh;
  fresh.phase = datagram ? Phase::Datagram : Phase::Idle;
  fresh.facts.statusFlags = kFreshStatusFlags;
  return RegisterAs(s, ownerThreadId, callback, context, &fresh);
}

void RegisterAccepted(SOCKET s, DWORD peerAddress, WORD peerPort, DWORD localAddress,
                      WORD localPort) {
  Known accepted;
  accepted.phase = Phase::Connected;
  accepted.facts.statusFlags = kFreshStatusFlags;
  accepted.facts.descriptorNonBlocking = true;
  accepted.facts.peerKnown = true;
  accepted.facts.peer = {peerAddress, peerPort};
  accepted.facts.localKnown = localAddress != 0;
  accepted.facts.local = {localAddress, localPort};
  RegisterAs(s, 0, nullptr, nullptr, &accepted);
}

bool KnownStatusFlags(SOCKET s, SocketTag tag, int* flags) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Record* r = FindLive(shard, s, tag);
  if (r == nullptr || r->facts.statusFlags < 0) return false;
  *flags = r->facts.statusFlags;
  return true;
}

void NoteStatusFlags(SOCKET s, SocketTag tag, int flags) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (Record* r = FindLive(shard, s, tag)) r->facts.statusFlags = flags;
}

bool KnownBytesWaiting(SOCKET s, SocketTag tag, DWORD* count) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Record* r = FindLive(shard, s, tag);
  if (r == nullptr || r->phase != Phase::Connected || r->facts.endedWaiting < 0) return false;
  *count = static_cast<DWORD>(r->facts.endedWaiting);
  return true;
}

bool KnownFailed(SOCKET s, SocketTag tag) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Record* r = FindLive(shard, s, tag);
  return r != nullptr && r->phase == Phase::Connected && r->broken;
}

bool KnownDatagram(SOCKET s, SocketTag tag, bool* datagram) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Record* r = FindLive(shard, s, tag);
  if (r == nullptr) return false;
  *datagram = r->phase == Phase::Datagram;
  return true;
}

// A connected stream socket's addresses do not change, nor a listening socket's own.
bool KeepsAddress(const Record& r, Side side) {
  return r.phase == Phase::Connected || (r.phase == Phase::Listening && side == Side::Local);
}

bool KnownAddress(SOCKET s, SocketTag tag, Side side, DWORD* address, WORD* port) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Record* r = FindLive(shard, s, tag);
  if (r == nullptr || !KeepsAddress(*r, side)) return false;
  const bool known = side == Side::Peer ? r->facts.peerKnown : r->facts.localKnown;
  if (!known) return false;
  const SocketFacts::Address& a = side == Side::Peer ? r->facts.peer : r->facts.local;
  if (address) *address = a.address;
  if (port) *port = a.port;
  return true;
}

void NoteAddress(SOCKET s, SocketTag tag, Side side, DWORD address, WORD port) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  Record* r = FindLive(shard, s, tag);
  if (r == nullptr || !KeepsAddress(*r, side)) return;
  if (side == Side::Peer) {
    r->facts.peer = {address, port};
    r->facts.peerKnown = true;
  } else {
    r->facts.local = {address, port};
    r->facts.localKnown = true;
  }
}

void Unregister(SOCKET s, SocketTag tag) {
  Shard& shard = ShardOf(s);
  std::unique_lock<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  if (it == shard.records.end() || it->second->tag != tag) return;
  std::shared_ptr<Record> r = it->second;
  Disarm(*r);
  SetHost(*r, nullptr);
  shard.records.erase(it);
  if (r->callback && !OnNotificationThread())
    shard.dispatchDone.wait(lock, [&r] { return r->dispatching == 0; });
}

namespace {

// The tag check; with settle, a descriptor that is non-blocking while its socket's mode is
// blocking is made blocking too.
bool CheckTagAndMode(SOCKET s, SocketTag tag, bool settle) {
  EnsureCallerNotifier();
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  if (it == shard.records.end()) {
    if (tag == kNoSocketTag) return true;
  } else if ((tag == kNoSocketTag || it->second->tag == tag) && !it->second->closing) {
    SocketFacts& facts = it->second->facts;
    if (settle && facts.descriptorNonBlocking) {
      if (::fcntl(s, F_SETFL, facts.statusFlags) != 0) {
        WSASetLastError(WinsockErrorFromErrno(errno));
        return false;
      }
      facts.descriptorNonBlocking = false;
    }
    return true;
  }
  WSASetLastError(WSAENOTSOCK);
  return false;
}

}  // namespace

bool CheckTag(SOCKET s, SocketTag tag) { return CheckTagAndMode(s, tag, false); }

bool CheckTagForBlockingCall(SOCKET s, SocketTag tag) { return CheckTagAndMode(s, tag, true); }

// On the owner's thread, after a receive has taken the last of the bytes counted at the peer's
// end: nothing is left and nothing more can come, so the close is given now rather than after
// epoll and the socket are asked again. False when it cannot be given from here.
bool GiveEndAfterLastBytes(Record& r) {
  r.drained = true;
  if (!(r.selected & FD_CLOSE) || r.closePosted) return true;
  if (r.callback || !r.host || r.host->threadId() != r.owner || r.owner != CallerThreadId())
    return false;
  if (!r.host->queue().PostTagged(WM_SOCKET_CLOSE, static_cast<WPARAM>(r.fd), 0, r.tag, &IsLive))
    return false;
  r.closePosted = true;
  return true;
}

bool Note(SOCKET s, SocketTag tag, Change change, int detail) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  if (it == shard.records.end()) return false;
  Record& r = *it->second;
  if ((tag != kNoSocketTag && r.tag != tag) || r.closing) return false;
  switch (change) {
    case Change::Received:
    case Change::ReceivedAll: {
      r.readArmed = true;
      // The count taken at the peer's end stands for what is left only once this receive has
      // taken all of it.
      const bool tookTheRest = r.facts.endedWaiting > 0 && detail == r.facts.endedWaiting;
      r.facts.endedWaiting = tookTheRest ? 0 : -1;
      if (tookTheRest && r.peerEnded && GiveEndAfterLastBytes(r)) break;
      // An edge entry makes no new edge for bytes that were left, nor for an end already seen:
      // epoll is to look at the socket again then.
      if (r.armedEdge && (change == Change::Received || r.peerEnded)) r.lookAgain = true;
      break;
    }
    case Change::ReceivedOob:
      r.oobArmed = true;
      r.facts.endedWaiting = -1;
      break;
    case Change::Accepted: r.acceptArmed = true; break;
    case Change::ReceiveShut:
      r.facts.receiveShut = true;
      r.facts.endedWaiting = -1;
      break;
    case Change::SendWouldBlock: r.writeArmed = true; break;
    case Change::Listening:
      r.phase = Phase::Listening;
      r.acceptArmed = true;
      break;
    case Change::Connecting:
      if (r.phase == Phase::Datagram) break;
      r.phase = Phase::Connecting;
      r.pendingConnectError = detail;
      break;
    case Change::Connected:
      if (r.phase == Phase::Datagram) break;
      r.phase = Phase::Connected;
      r.writeArmed = true;
      break;
  }
  if (r.selected != 0) Arm(r);
  return r.selected != 0;
}

int Select(SOCKET s, SocketTag tag, DWORD events) {
  Shard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  if (it == shard.records.end() || (tag != kNoSocketTag && it->second->tag != tag) ||
      it->second->closing) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  Record& r = *it->second;
  if (events != 0) {
    const int flags = r.facts.statusFlags >= 0 ? r.facts.statusFlags : ::fcntl(s, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && !r.facts.descriptorNonBlocking &&
                      ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)) {
      WSASetLastError(WinsockErrorFromErrno(errno));
      return SOCKET_ERROR;
    }
    r.facts.statusFlags = flags | O_NONBLOCK;
    r.facts.descriptorNonBlocking = false;
  }
  Disarm(r);
  r.selected = events;
  if (events == 0) {
    SetHost(r, nullptr);
    return 0;
  }
  // A new selection looks at everything afresh, as Winsock does: what is already there is given.
  r.readArmed = r.acceptArmed = r.oobArmed = true;
  r.writeArmed = r.phase == Phase::Connected || r.phase == Phase::Datagram;
  SetHost(r, ChooseHost(r));
  if (!r.host) {
    r.selected = 0;
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
  Arm(r);
  return 0;
}

int Close(SOCKET s, SocketTag tag, bool untagged) {
  const DWORD caller = CallerThreadId();
  Shard& shard = ShardOf(s);
  std::unique_lock<std::mutex> lock(shard.mutex);
  auto it = shard.records.find(s);
  if (it == shard.records.end() || (!untagged && it->second->tag != tag) ||
      (untagged && (it->second->callback || it->second->owner != caller))) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  std::shared_ptr<Record> r = it->second;
  if (r->callback) {
    // No callback starts for it once it is out of the table; one that runs may still be using
    // the descriptor, so the number is given back only when that callback has returned.
    Disarm(*r);
    SetHost(*r, nullptr);
    shard.records.erase(it);
    if (!OnNotificationThread())
      shard.dispatchDone.wait(lock, [&r] { return r->dispatching == 0; });
    lock.unlock();
    CloseDescriptor(s);
    return 0;
  }
  if (r->owner == caller) {
    CloseUnlocking(lock, shard, r);
    return 0;
  }
  if (r->closing) return 0;  // another thread asked already; the owner will close it
  std::shared_ptr<Notifier> owner = FindNotifier(r->owner);
  if (owner && owner->QueueClose(r->tag)) {
    ::shutdown(s, SHUT_RDWR);
    r->closing = true;
    Disarm(*r);
    SetHost(*r, nullptr);
    return 0;
  }
  // The owner has ended, or has never made a socket call (and checks its tag when it does).
  CloseUnlocking(lock, shard, r);
  return 0;
}

}  // namespace socket_notifier
