// The wire of one console connection, under CConsoleClient: the socket with its secure channel,
// the reader that takes every frame the engine sends on a thread of its own and sorts it into
// the running exchange or the notifications, and the thread that hands notifications to the
// callback. Internal to console/.
//
// The reader knows where it stands from the exchange it is told of (BeginExchange): the
// engine's queued messages may come before the request's first reply; after reply 1 come the
// command's object frames (as many as the exchange expects), then reply 3 or 4. Anything else
// breaks the connection with a text that says what came.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/console_client.h"
#include "net/r4_socket.h"

class CKVRCPMessage;
class CConsoleReaderThread;
class CConsoleNotifierThread;

// Where the running exchange stands, as the reader found it.
struct ConsoleExchange {
  WORD code = 0;
  int downloads = 0;            // object frames the command sends after reply 1
  WORD first = 0;               // 1 or 2 once it came
  WORD last = 0;                // 3 or 4 once it came
  std::string lastText;
  std::vector<std::vector<BYTE>> objects;
};

class CConsoleConnection {
 public:
  using Observer = std::function<void(const ConsoleNotification&)>;

  CConsoleConnection(DWORD readTimeoutMs, CConsoleClient::NotificationCallback callback);
  ~CConsoleConnection();

  // Connects and logs in through the secure channel, then starts the threads; "" when that
  // worked, else why not. When the engine refused the login itself, refusal is its verdict's
  // code (107 no such user, 108 a failed password, ...); else it is 0.
  std::string Open(const std::string& host, UINT port, const std::string& user,
                   const std::string& password, int& refusal);
  // Ends the threads and closes the socket.
  void Close();

  // Sends one payload as one frame; FALSE (the connection then broken) when it could not.
  bool Send(const std::vector<BYTE>& payload);
  // Tells the reader of the next request's shape; before the request is sent.
  void BeginExchange(WORD code, int downloads);
  // Waits until `done` holds for the exchange, or the connection broke, or nothing came for the
  // read time-out; "" when done held, else why not (the connection is then broken).
  std::string WaitExchange(const std::function<bool(const ConsoleExchange&)>& done);
  // The exchange as it ended (after WaitExchange).
  ConsoleExchange TakeExchange();

  // Sees every notification as the reader takes it, before the callback does (nullptr: none).
  void SetObserver(Observer observer);
  // Waits until `done` holds (checked after each notification), the connection broke, or the
  // read time-out passed; "" when done held.
  std::string WaitNotification(const std::function<bool()>& done);

  // Why the connection broke ("" while it stands).
  std::string Broken() const;

  // --- For the threads ---
  void ReaderRun();
  bool NextNotification(ConsoleNotification& notification);
  void Deliver(const ConsoleNotification& notification);

 private:
  enum class Frame { kComplete, kClosed, kFailed };
  // One frame, its bytes waited for as the read time-out allows once the first has come.
  Frame ReadFrame(std::vector<BYTE>& payload, std::string& why);
  int ReceiveSome(void* buffer, int length, DWORD deadline, bool& started);
  // The steps of the reader.
  bool ReadMessage(CKVRCPMessage& message, std::string& why);
  bool ReadNotification(const CKVRCPMessage& message, std::string& why);
  bool ReadExchangeRest(std::string& why);
  void Break(const std::string& why);
  void Progress();

  const DWORD readTimeoutMs_;
  CConsoleClient::NotificationCallback callback_;
  std::unique_ptr<R4Socket> socket_;
  std::mutex socketLock_;  // the cipher's buffer serves both directions

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool exchangeOpen_ = false;
  ConsoleExchange exchange_;
  Observer observer_;
  std::string broken_;
  DWORD lastProgress_ = 0;
  bool stopping_ = false;
  bool readerEnded_ = false;  // set by Close once the reader has ended
  std::deque<ConsoleNotification> queue_;

  std::unique_ptr<CConsoleReaderThread> reader_;
  std::unique_ptr<CConsoleNotifierThread> notifier_;
};
