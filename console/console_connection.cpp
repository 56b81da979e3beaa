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
constexpr char kInternalError[] = "Internal server error";

std::string TextOf(const SocketError& error) {
  return error.ErrorText.empty() ? FormatString("socket error %d", error.ErrorCode)
                                 : error.ErrorText;
}
std::string TextOf(R4SocketException* e) { return TextOf(TakeSocketException(e)); }

// Whether an object frame is in fact the engine's reply 4, which takes the place of the
// objects a command could not send.
bool IsFailureReply(const std::vector<BYTE>& payload) {
  CKVRCPMessage message;
  try {
    LoadPlainPayload(payload, message);
  } catch (const std::exception&) {
    return false;
  }
  return message.Code == kReplyFailed && message.Text1 == kInternalError &&
         StorePlainPayload(message) == payload;
}

}  // namespace

class CConsoleReaderThread : public CWinThread {
 public:
  explicit CConsoleReaderThread(CConsoleConnection& connection) : m_connection(connection) {
    m_bAutoDelete = FALSE;
  }
  int Run() override {
    m_connection.ReaderRun();
    return ExitInstance();
  }

 private:
  CConsoleConnection& m_connection;
};

class CConsoleNotifierThread : public CWinThread {
 public:
  explicit CConsoleNotifierThread(CConsoleConnection& connection) : m_connection(connection) {
    m_bAutoDelete = FALSE;
  }
  int Run() override {
    ConsoleNotification notification;
    while (m_connection.NextNotification(notification)) m_connection.Deliver(notification);
    return ExitInstance();
  }

 private:
  CConsoleConnection& m_connection;
};

CConsoleConnection::CConsoleConnection(DWORD readTimeoutMs,
                                       CConsoleClient::NotificationCallback callback)
    : m_readTimeoutMs(readTimeoutMs), m_callback(std::move(callback)) {}

CConsoleConnection::~CConsoleConnection() { Close(); }

// --- Opening and closing ---------------------------------------------------------------------

std::string CConsoleConnection::Open(const std::string& host, UINT port, const std::string& user,
                                     const std::string& password, int& refusal) {
  refusal = 0;
  // A console logs in as a client only: its channel needs no password look-up. A process that
  // has installed a channel of its own (an engine's) keeps it.
  static CSecureChannel clientChannel;
  if (!R4Socket::IsSecureChannelInstalled()) R4Socket::SetSecureChannel(&clientChannel);
  m_socket = std::make_unique<R4Socket>();
  try {
    m_socket->Create(SOCKET_STREAM);
    // Receives take what waits and never switch notifications on: this socket has none.
    m_socket->ReceiveMode = 0;
    m_socket->EnableSecureChannel(kSecureClientConsole, FALSE, FALSE, user, password);
    m_socket->ConnectWithin(host, port, m_readTimeoutMs);
  } catch (R4SocketException* e) {
    m_socket.reset();
    const SocketError error = TakeSocketException(e);
    // The engine's verdict on the login comes as its code alone: say it in words.
    const std::string verdict = SecureVerdictText(error.ErrorCode, user);
    if (!verdict.empty()) {
      refusal = error.ErrorCode;
      return "the engine refused the login (" + verdict + ")";
    }
    return TextOf(error);
  }
  m_lastProgress = GetTickCount();
  m_reader = std::make_unique<CConsoleReaderThread>(*this);
  m_notifier = std::make_unique<CConsoleNotifierThread>(*this);
  if (!m_reader->CreateThread() || !m_notifier->CreateThread()) {
    Close();
    return "no thread could be started for the connection";
  }
  return "";
}

void CConsoleConnection::Close() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
    if (m_broken.empty()) m_broken = "the connection was closed";
  }
  m_changed.notify_all();
  if (m_reader != nullptr) m_reader->WaitForExit();
  {
    // The reader has ended: the notifier hands on what it took and ends too.
    std::lock_guard<std::mutex> guard(m_lock);
    m_readerEnded = true;
  }
  m_changed.notify_all();
  if (m_notifier != nullptr) m_notifier->WaitForExit();
  m_reader.reset();
  m_notifier.reset();
  if (m_socket != nullptr) {
    try {
      m_socket->Close(TRUE);
    } catch (R4SocketException* e) {
      TakeSocketException(e);
    }
    m_socket.reset();
  }
}

std::string CConsoleConnection::Broken() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_broken;
}

void CConsoleConnection::Break(const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_broken.empty()) m_broken = why;
    m_stopping = true;
  }
  m_changed.notify_all();
}

void CConsoleConnection::Progress() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lastProgress = GetTickCount();
}

// --- Sending and waiting ---------------------------------------------------------------------

bool CConsoleConnection::Send(const std::vector<BYTE>& payload) {
  if (!Broken().empty()) return false;
  const std::vector<BYTE> frame = FrameOf(payload);
  try {
    std::lock_guard<std::mutex> guard(m_socketLock);
    m_socket->Send(frame.data(), static_cast<int>(frame.size()), 0);
  } catch (R4SocketException* e) {
    Break("the connection failed: " + TextOf(e));
    return false;
  }
  Progress();
  return true;
}

void CConsoleConnection::BeginExchange(WORD code, int downloads) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_exchange = ConsoleExchange{};
  m_exchange.code = code;
  m_exchange.downloads = downloads;
  m_exchangeOpen = true;
  m_lastProgress = GetTickCount();
}

std::string CConsoleConnection::WaitExchange(
    const std::function<bool(const ConsoleExchange&)>& done) {
  return WaitNotification([&] { return done(m_exchange); });
}

ConsoleExchange CConsoleConnection::TakeExchange() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_exchangeOpen = false;
  return std::move(m_exchange);
}

void CConsoleConnection::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_observer = std::move(observer);
}

std::string CConsoleConnection::WaitNotification(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    if (done()) return "";
    if (!m_broken.empty()) return m_broken;
    if (TickDiff(GetTickCount(), m_lastProgress) > m_readTimeoutMs) {
      m_broken = FormatString("no answer from the engine within %u ms", m_readTimeoutMs);
      m_stopping = true;
      m_changed.notify_all();
      return m_broken;
    }
    m_changed.wait_for(lock, std::chrono::milliseconds(kPollMs));
  }
}

// --- Reading ---------------------------------------------------------------------------------

int CConsoleConnection::ReceiveSome(void* buffer, int length, DWORD deadline, bool& started) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopping) return 0;
    }
    DWORD wait = kPollMs;
    if (started) {
      const DWORD now = GetTickCount();
      if (static_cast<LONG>(TickDiff(deadline, now)) <= 0) return 0;
      wait = std::min<DWORD>(wait, TickDiff(deadline, now));
    }
    if (!m_socket->WaitReadable(wait)) continue;
    int got = 0;
    {
      std::lock_guard<std::mutex> guard(m_socketLock);
      got = m_socket->Receive(buffer, length, 0);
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
      if (got > 0 && !wasStarted) {
        started = true;
        deadline = GetTickCount() + m_readTimeoutMs;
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
  if (failed) return Frame::kFailed;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) {
      why = m_broken.empty() ? "the connection was closed" : m_broken;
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
      if (!started) {
        why = "the engine closed the connection";
        return Frame::kClosed;
      }
      [[fallthrough]];
    default:
      why = timedOut ? FormatString("the engine stopped in the middle of a frame (nothing more "
                                    "came within %u ms)", m_readTimeoutMs)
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
  const int objects = OutgoingObjectCount(message.Code);
  for (int k = 0; k < objects; ++k) {
    std::vector<BYTE> payload;
    if (ReadFrame(payload, why) != Frame::kComplete) return false;
    notification.objects.push_back(std::move(payload));
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observer) m_observer(notification);
    m_queue.push_back(std::move(notification));
  }
  m_changed.notify_all();
  return true;
}

// After reply 1: the command's objects, then reply 3 or 4 (which may come in their place).
bool CConsoleConnection::ReadExchangeRest(std::string& why) {
  int downloads = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    downloads = m_exchange.downloads;
  }
  for (int k = 0; k < downloads; ++k) {
    std::vector<BYTE> payload;
    if (ReadFrame(payload, why) != Frame::kComplete) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (IsFailureReply(payload)) {
      m_exchange.last = kReplyFailed;
      m_exchange.lastText = kInternalError;
      m_changed.notify_all();
      return true;
    }
    m_exchange.objects.push_back(std::move(payload));
  }
  CKVRCPMessage last;
  if (!ReadMessage(last, why)) return false;
  if (last.Code != kReplyDone && last.Code != kReplyFailed) {
    why = FormatString("the engine ended request %u with code %u in place of reply 3 or 4",
                       m_exchange.code, last.Code);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_exchange.last = last.Code;
    m_exchange.lastText = last.Text1;
  }
  m_changed.notify_all();
  return true;
}

void CConsoleConnection::ReaderRun() {
  for (;;) {
    CKVRCPMessage message;
    std::string why;
    if (!ReadMessage(message, why)) return Break(why);
    const WORD code = message.Code;
    if (code >= kReplyAccepted && code <= kReplyFailed) {
      bool waiting = false;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        waiting = m_exchangeOpen && m_exchange.first == 0 &&
                  (code == kReplyAccepted || code == kReplyRefused);
        if (waiting) m_exchange.first = code;
      }
      if (!waiting)
        return Break(FormatString("the engine sent reply %u with no request waiting for it", code));
      m_changed.notify_all();
      if (code == kReplyAccepted && !ReadExchangeRest(why)) return Break(why);
      continue;
    }
    if (!ReadNotification(message, why)) return Break(why);
  }
}

// --- Delivering ------------------------------------------------------------------------------

bool CConsoleConnection::NextNotification(ConsoleNotification& notification) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_changed.wait(lock, [this] { return !m_queue.empty() || m_readerEnded; });
  if (m_queue.empty()) return false;
  notification = std::move(m_queue.front());
  m_queue.pop_front();
  return true;
}

void CConsoleConnection::Deliver(const ConsoleNotification& notification) {
  if (m_callback) m_callback(notification);
}
