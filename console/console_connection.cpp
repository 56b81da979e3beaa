/*
 * The connection behind the console client opens a socket logged in through the secure channel as
 * a console, then runs two threads. A reader splits the engine's stream into frames and messages,
 * and a notifier hands queued notifications to the callback. A request is made in this order:
 * BeginExchange, Send, WaitExchange until the reader has recorded reply 1 or 2 and, after 1, the
 * downloads and reply 3 or 4, then TakeExchange. lock_ guards the exchange, the queue, broken_ and
 * stopping_, and changed_ wakes whoever waits on them. socketLock_ keeps sends and receives apart,
 * and the first Break reason ends everything.
 */
#include "console/console_connection.h"

#include <algorithm>

#include "admin/console_frame.h"
#include "admin/console_outgoing.h"
#include "admin/kvrcp_message.h"
#include "engine/text_helpers.h"
#include "net/secure_channel.h"
#include "platform/thread_messages.h"
#include "platform/win_thread.h"

namespace {

// How often a waiting thread looks whether it is to stop.
constexpr DWORD kPollMs = 100;
// The text of the engine's reply 4; IsFailureReply requires exactly this, and ReadExchangeRest
// reports it when a download turns out to be that reply.
constexpr char kInternalError[] = "Internal server error";

// Falls back to the code when the socket gave no text: code 42 with no text reads "socket error
// 42".
std::string TextOf(const SocketError& error) {
  return error.ErrorText.empty() ? FormatString("socket error %d", error.ErrorCode)
                                 : error.ErrorText;
}
// Turns the thrown exception into its SocketError through TakeSocketException, then words it.
std::string TextOf(R4SocketException* e) { return TextOf(TakeSocketException(e)); }

// Whether an object frame is in fact the engine's reply 4, which takes the place of the
// objects a command could not send.
bool IsFailureReply(const std::vector<BYTE>& payload) {
  CKVRCPMessage message;
  try {
    // A download that does not parse as a plain message is an ordinary object frame.
    LoadPlainPayload(payload, message);
  } catch (const std::exception&) {
    return false;
  }
  // The re-encoding must match byte for byte, so an object frame that merely parses as a message
  // with this code is not taken for reply 4.
  return message.Code == kReplyFailed && message.Text1 == kInternalError &&
         StorePlainPayload(message) == payload;
}

}  // namespace

// Runs ReaderRun until the connection breaks; with m_bAutoDelete FALSE the connection's unique_ptr
// owns it, so Close can wait for it and then delete it.
class CConsoleReaderThread : public CWinThread {
 public:
  explicit CConsoleReaderThread(CConsoleConnection& connection) : connection_(connection) {
    m_bAutoDelete = FALSE;
  }
  int Run() override {
    connection_.ReaderRun();
    return ExitInstance();
  }

 private:
  CConsoleConnection& connection_;
};

// Delivers outside lock_, one notification at a time, so the callback can itself make requests
// while the reader goes on reading.
class CConsoleNotifierThread : public CWinThread {
 public:
  explicit CConsoleNotifierThread(CConsoleConnection& connection) : connection_(connection) {
    m_bAutoDelete = FALSE;
  }
  int Run() override {
    ConsoleNotification notification;
    while (connection_.NextNotification(notification)) connection_.Deliver(notification);
    return ExitInstance();
  }

 private:
  CConsoleConnection& connection_;
};

CConsoleConnection::CConsoleConnection(DWORD readTimeoutMs,
                                       CConsoleClient::NotificationCallback callback)
    : readTimeoutMs_(readTimeoutMs), callback_(std::move(callback)) {}

// Close checks each member for null, so it also serves a connection that never opened or is
// already closed.
CConsoleConnection::~CConsoleConnection() { Close(); }

// --- Opening and closing ---------------------------------------------------------------------

std::string CConsoleConnection::Open(const std::string& host, UINT port, const std::string& user,
                                     const std::string& password, int& refusal) {
  // Stays 0 unless the secure channel's error code is a login verdict.
  refusal = 0;
  // A console logs in as a client only: its channel needs no password look-up. A process that
  // has installed a channel of its own (an engine's) keeps it.
  static CSecureChannel clientChannel;
  // Installed at most once per process, and only when no channel is installed yet.
  if (!R4Socket::IsSecureChannelInstalled()) R4Socket::SetSecureChannel(&clientChannel);
  socket_ = std::make_unique<R4Socket>();
  try {
    socket_->Create(SOCKET_STREAM);
    // Receives take what waits and never switch notifications on: this socket has none.
    socket_->ReceiveMode = 0;
    socket_->EnableSecureChannel(kSecureClientConsole, FALSE, FALSE, user, password);
    // The read time-out also bounds making the connection.
    socket_->ConnectWithin(host, port, readTimeoutMs_);
  } catch (R4SocketException* e) {
    socket_.reset();
    const SocketError error = TakeSocketException(e);
    // The engine's verdict on the login comes as its code alone: say it in words.
    const std::string verdict = SecureVerdictText(error.ErrorCode, user);
    // An empty verdict means the code is no login verdict: the socket's own text is returned and
    // refusal stays 0.
    if (!verdict.empty()) {
      refusal = error.ErrorCode;
      return "the engine refused the login (" + verdict + ")";
    }
    return TextOf(error);
  }
  // The time-out of WaitNotification counts from here until the first byte moves.
  lastProgress_ = GetTickCount();
  reader_ = std::make_unique<CConsoleReaderThread>(*this);
  notifier_ = std::make_unique<CConsoleNotifierThread>(*this);
  // Close stops whichever thread did start before this returns.
  if (!reader_->CreateThread() || !notifier_->CreateThread()) {
    Close();
    return "no thread could be started for the connection";
  }
  // An empty string means connected; any other text is the reason it is not.
  return "";
}

// stopping_ comes first so ReceiveSome returns within kPollMs and the reader breaks off.
// readerEnded_ is set only after the reader has exited, so the notifier drains everything it
// queued. The socket is closed last, once neither thread can touch it.
void CConsoleConnection::Close() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    // The first reason wins: a Break before Close keeps its text.
    if (broken_.empty()) broken_ = "the connection was closed";
  }
  changed_.notify_all();
  if (reader_ != nullptr) reader_->WaitForExit();
  {
    // The reader has ended: the notifier hands on what it took and ends too.
    std::lock_guard<std::mutex> guard(lock_);
    readerEnded_ = true;
  }
  changed_.notify_all();
  if (notifier_ != nullptr) notifier_->WaitForExit();
  reader_.reset();
  notifier_.reset();
  if (socket_ != nullptr) {
    try {
      socket_->Close(TRUE);
    } catch (R4SocketException* e) {
      // A failing close is ignored; the exception is consumed.
      TakeSocketException(e);
    }
    socket_.reset();
  }
}

// Returned as a copy under lock_, because the reader thread writes it.
std::string CConsoleConnection::Broken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return broken_;
}

// Sets stopping_ so the reader and every waiter end; only the first reason is kept.
void CConsoleConnection::Break(const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (broken_.empty()) broken_ = why;
    stopping_ = true;
  }
  changed_.notify_all();
}

// Every byte sent or received restarts the time-out clock of WaitNotification.
void CConsoleConnection::Progress() {
  std::lock_guard<std::mutex> guard(lock_);
  lastProgress_ = GetTickCount();
}

// --- Sending and waiting ---------------------------------------------------------------------

bool CConsoleConnection::Send(const std::vector<BYTE>& payload) {
  // After Close, broken_ is set before socket_ is reset, so this check keeps a closed connection
  // from sending.
  if (!Broken().empty()) return false;
  const std::vector<BYTE> frame = FrameOf(payload);
  try {
    // Keeps a send from interleaving with the reader's Receive on the same socket.
    std::lock_guard<std::mutex> guard(socketLock_);
    socket_->Send(frame.data(), static_cast<int>(frame.size()), 0);
  } catch (R4SocketException* e) {
    // A failed send breaks the whole connection; every later call answers this text.
    Break("the connection failed: " + TextOf(e));
    return false;
  }
  Progress();
  return true;
}

// Must come before the request is sent: the reader breaks the connection on a reply 1 or 2 that
// finds no exchange open.
void CConsoleConnection::BeginExchange(WORD code, int downloads) {
  std::lock_guard<std::mutex> guard(lock_);
  exchange_ = ConsoleExchange{};
  exchange_.code = code;
  exchange_.downloads = downloads;
  exchangeOpen_ = true;
  lastProgress_ = GetTickCount();
}

std::string CConsoleConnection::WaitExchange(
    const std::function<bool(const ConsoleExchange&)>& done) {
  // done runs under lock_ inside WaitNotification, so it sees exchange_ as the reader left it.
  return WaitNotification([&] { return done(exchange_); });
}

ConsoleExchange CConsoleConnection::TakeExchange() {
  std::lock_guard<std::mutex> guard(lock_);
  // Once closed, a further reply 1 or 2 breaks the connection.
  exchangeOpen_ = false;
  return std::move(exchange_);
}

void CConsoleConnection::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> guard(lock_);
  // The observer runs on the reader thread under lock_, before the notification is queued; it must
  // not take lock_ itself.
  observer_ = std::move(observer);
}

std::string CConsoleConnection::WaitNotification(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    // A finished result wins over a break recorded after it.
    if (done()) return "";
    if (!broken_.empty()) return broken_;
    // Measured from the last progress, not from the call, so a long download that keeps sending
    // frames does not time out; a time-out breaks the whole connection.
    if (TickDiff(GetTickCount(), lastProgress_) > readTimeoutMs_) {
      broken_ = FormatString("no answer from the engine within %u ms", readTimeoutMs_);
      stopping_ = true;
      changed_.notify_all();
      return broken_;
    }
    // The 100 ms poll checks the time-out even when nothing signals.
    changed_.wait_for(lock, std::chrono::milliseconds(kPollMs));
  }
}

// --- Reading ---------------------------------------------------------------------------------

int CConsoleConnection::ReceiveSome(void* buffer, int length, DWORD deadline, bool& started) {
  // Returns 0 on stop, on a passed deadline or when the engine ended; the deadline applies only
  // once a frame has started.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return 0;
    }
    DWORD wait = kPollMs;
    if (started) {
      const DWORD now = GetTickCount();
      // The signed difference stays right across tick wrap-around: deadline 100 with now
      // 0xFFFFFFF0 gives +116, not yet passed.
      if (static_cast<LONG>(TickDiff(deadline, now)) <= 0) return 0;
      wait = std::min<DWORD>(wait, TickDiff(deadline, now));
    }
    // The wait happens outside socketLock_, so a sender is not held up by the poll.
    if (!socket_->WaitReadable(wait)) continue;
    int got = 0;
    {
      std::lock_guard<std::mutex> guard(socketLock_);
      got = socket_->Receive(buffer, length, 0);
    }
    if (got <= 0) return 0;  // readable with nothing to take: the engine has ended
    Progress();
    return got;
  }
}

CConsoleConnection::Frame CConsoleConnection::ReadFrame(std::vector<BYTE>& payload,
                                                        std::string& why) {
  bool started = false;
  DWORD deadline = 0;
  bool failed = false;
  const FrameByteSource source = [&](void* buffer, int length) {
    try {
      const bool wasStarted = started;
      const int got = ReceiveSome(buffer, length, deadline, started);
      // The deadline is set at the frame's first bytes: the whole frame must come within
      // readTimeoutMs_ of them.
      if (got > 0 && !wasStarted) {
        started = true;
        deadline = GetTickCount() + readTimeoutMs_;
      }
      return got;
    } catch (R4SocketException* e) {
      why = "the connection failed: " + TextOf(e);
      failed = true;
      return 0;
    }
  };
  const FrameRead outcome = ReadConsoleFrame(source, payload);
  if (outcome == FrameRead::kComplete) return Frame::kComplete;
  // A socket failure is reported before any other cause; why is already set.
  if (failed) return Frame::kFailed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A stop by Close or Break reads as closed with the recorded reason, not as a protocol fault.
    if (stopping_) {
      why = broken_.empty() ? "the connection was closed" : broken_;
      return Frame::kClosed;
    }
  }
  const bool timedOut = started && static_cast<LONG>(TickDiff(deadline, GetTickCount())) <= 0;
  switch (outcome) {
    case FrameRead::kTooLong:
      why = FormatString("the engine sent a frame longer than the %u bytes a console takes",
                         kMaxConsolePayload);
      return Frame::kFailed;
    case FrameRead::kShortHeader:
      // A header cut off before any byte is an end between frames, not a broken frame.
      if (!started) {
        why = "the engine closed the connection";
        return Frame::kClosed;
      }
      [[fallthrough]];
    default:
      why = timedOut ? FormatString("the engine stopped in the middle of a frame (nothing more "
                                    "came within %u ms)", readTimeoutMs_)
                     : "the engine closed the connection in the middle of a frame";
      return Frame::kFailed;
  }
}

bool CConsoleConnection::ReadMessage(CKVRCPMessage& message, std::string& why) {
  std::vector<BYTE> payload;
  if (ReadFrame(payload, why) != Frame::kComplete) return false;
  try {
    LoadPlainPayload(payload, message);
  } catch (const std::exception& e) {
    // A frame that does not decode ends the connection with the decoder's own text.
    why = std::string("the engine sent a frame that is not a console message (") + e.what() + ")";
    return false;
  }
  return true;
}

bool CConsoleConnection::ReadNotification(const CKVRCPMessage& message, std::string& why) {
  ConsoleNotification notification;
  notification.code = message.Code;
  notification.text1 = message.Text1;
  notification.text2 = message.Text2;
  notification.text3 = message.Text3;
  // Exactly this many further frames follow the message; they are kept undecoded, and a failure
  // part way drops the whole notification.
  const int objects = OutgoingObjectCount(message.Code);
  for (int k = 0; k < objects; ++k) {
    std::vector<BYTE> payload;
    if (ReadFrame(payload, why) != Frame::kComplete) return false;
    notification.objects.push_back(std::move(payload));
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (observer_) observer_(notification);
    queue_.push_back(std::move(notification));
  }
  changed_.notify_all();
  return true;
}

// After reply 1: the command's objects, then reply 3 or 4 (which may come in their place).
bool CConsoleConnection::ReadExchangeRest(std::string& why) {
  int downloads = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Read under lock_ because the calling thread set it in BeginExchange.
    downloads = exchange_.downloads;
  }
  for (int k = 0; k < downloads; ++k) {
    std::vector<BYTE> payload;
    if (ReadFrame(payload, why) != Frame::kComplete) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // Reply 4 in place of an object ends the exchange early: no reply 3 follows, and the objects
    // read so far are kept.
    if (IsFailureReply(payload)) {
      exchange_.last = kReplyFailed;
      exchange_.lastText = kInternalError;
      changed_.notify_all();
      return true;
    }
    exchange_.objects.push_back(std::move(payload));
  }
  CKVRCPMessage last;
  if (!ReadMessage(last, why)) return false;
  // Anything after the objects other than reply 3 or 4 breaks the protocol.
  if (last.Code != kReplyDone && last.Code != kReplyFailed) {
    why = FormatString("the engine ended request %u with code %u in place of reply 3 or 4",
                       exchange_.code, last.Code);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    exchange_.last = last.Code;
    exchange_.lastText = last.Text1;
  }
  changed_.notify_all();
  return true;
}

void CConsoleConnection::ReaderRun() {
  // Leaves only through Break. Replies 1 to 4 belong to the open exchange; every other code is
  // queued as a notification.
  for (;;) {
    CKVRCPMessage message;
    std::string why;
    if (!ReadMessage(message, why)) return Break(why);
    const WORD code = message.Code;
    if (code >= kReplyAccepted && code <= kReplyFailed) {
      bool waiting = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Only a first reply of 1 or 2 is taken; a repeat, or a 3 or 4 here, means no request
        // waits for it.
        waiting = exchangeOpen_ && exchange_.first == 0 &&
                  (code == kReplyAccepted || code == kReplyRefused);
        if (waiting) exchange_.first = code;
      }
      if (!waiting)
        return Break(FormatString("the engine sent reply %u with no request waiting for it", code));
      changed_.notify_all();
      // After reply 1 the reader itself reads the downloads and the last reply, taking it that the
      // engine sends nothing else in between.
      if (code == kReplyAccepted && !ReadExchangeRest(why)) return Break(why);
      continue;
    }
    if (!ReadNotification(message, why)) return Break(why);
  }
}

// --- Delivering ------------------------------------------------------------------------------

bool CConsoleConnection::NextNotification(ConsoleNotification& notification) {
  std::unique_lock<std::mutex> lock(lock_);
  // Returns false only once the reader has ended and the queue is empty, so everything queued
  // before Close is still delivered.
  changed_.wait(lock, [this] { return !queue_.empty() || readerEnded_; });
  if (queue_.empty()) return false;
  notification = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void CConsoleConnection::Deliver(const ConsoleNotification& notification) {
  // With no callback, notifications are taken and dropped.
  if (callback_) callback_(notification);
}
