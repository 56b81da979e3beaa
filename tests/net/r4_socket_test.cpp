// R4Socket over loopback: the notifications and their re-enabling rules, connects, the line and
// time-out reads, file sends, peeks, and a socket moving from one thread to another.
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "net/r4_socket.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry_helpers.h"
#include "net/socket_test_thread.h"
#include "platform/socket_messages.h"
#include "support/test_home.h"

namespace {

constexpr int kWaitMs = 5000;   // how long a test waits for something that must come
constexpr int kQuietMs = 150;   // how long it listens for something that must not come

// Runs f; the socket exception it threw, or null.
template <typename F>
std::unique_ptr<R4SocketException> Caught(F f) {
  try {
    f();
  } catch (R4SocketException* e) {
    return std::unique_ptr<R4SocketException>(e);
  }
  return nullptr;
}

// SIGPIPE's disposition for the life of the object, as a splice pipe is given only while it is
// ignored.
class SigpipeDisposition {
 public:
  explicit SigpipeDisposition(void (*handler)(int)) {
    struct sigaction wanted{};
    wanted.sa_handler = handler;
    ::sigaction(SIGPIPE, &wanted, &saved_);
  }
  ~SigpipeDisposition() { ::sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_{};
};

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

class R4SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRegistryRoot("Pelmor Software", "Korvane"); }

  // Connects client (created here) to a fresh listener on 127.0.0.1 and returns the accepted
  // handle, which stays with this thread until another one attaches it.
  SOCKET ConnectPair(R4Socket& client) {
    R4Socket listener;
    listener.Create(SOCKET_STREAM);
    listener.Bind(0, "127.0.0.1");
    listener.Listen(5);
    client.Create(SOCKET_STREAM);
    client.Connect("127.0.0.1", listener.GetLocalPort());
    return listener.Accept();
  }

  // A port on 127.0.0.1 that nothing listens on: bound a moment ago and closed.
  UINT ClosedPort() {
    R4Socket probe;
    probe.Create(SOCKET_STREAM);
    probe.Bind(0, "127.0.0.1");
    const UINT port = probe.GetLocalPort();
    probe.Close(FALSE);
    return port;
  }

  void SendAll(R4Socket& socket, const std::string& data) {
    ASSERT_EQ(socket.Send(data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
  }

  // Waits until the socket holds that many bytes waiting.
  void WaitForBytes(SocketTestThread& thread, R4Socket*& socket, DWORD count) {
    for (int i = 0; i < kWaitMs / 10; ++i) {
      DWORD waiting = 0;
      thread.Run([&] { waiting = socket->BytesAvailable(); });
      if (waiting >= count) return;
      Sleep(10);
    }
    FAIL() << "the data did not arrive";
  }

  TestHome home_;
};

// The order of socket messages, as letters: R read, C close, W write, A accept, K connect, O
// out-of-band.
std::string Sequence(const std::vector<SocketTestThread::Event>& events) {
  std::string letters;
  for (const auto& e : events) {
    switch (e.message) {
      case WM_SOCKET_READ: letters += 'R'; break;
      case WM_SOCKET_CLOSE: letters += 'C'; break;
      case WM_SOCKET_WRITE: letters += 'W'; break;
      case WM_SOCKET_ACCEPT: letters += 'A'; break;
      case WM_SOCKET_CONNECT: letters += 'K'; break;
      case WM_SOCKET_OOB: letters += 'O'; break;
      default: letters += '?'; break;
    }
  }
  return letters;
}

// --- The notification table ----------------------------------------------------------------------

// 10000 bytes that wait, read 2048 at a time, one receive per read event: each receive re-arms
// the read event while data is left, so there are exactly five, and no close.
TEST_F(R4SocketTest, TenThousandBytesReadInPiecesGiveFiveReads) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  int received = 0;  // on the owner thread
  owner.SetHandler([&](const MSG& msg) {
    char buffer[2048];
    if (msg.message == WM_SOCKET_READ) received += server->Receive(buffer, sizeof buffer);
  });
  owner.Run([&] {
    server = AttachSocket(accepted, 0);
  });
  SendAll(client, std::string(10000, 'x'));
  WaitForBytes(owner, server, 10000);

  owner.Run([&] {
    server->SetAsyncEvents(FD_READ | FD_CLOSE);
    server->EnableAsync();
  });
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 5, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(Sequence(owner.Events()), "RRRRR");
  owner.Run([&] {
    EXPECT_EQ(received, 10000);
    delete server;
  });
}

// Data that came while notifications were off gives one read when they are switched on; a read
// that nobody answers with a receive is not given again; each receive that leaves data gives one.
TEST_F(R4SocketTest, ReadEventIsGivenOnEnableAndReArmedOnlyByReceive) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  owner.Run([&] {
    server = AttachSocket(accepted, 0);
  });
  SendAll(client, std::string(100, 'y'));
  WaitForBytes(owner, server, 100);
  owner.Run([&] {
    server->SetAsyncEvents(FD_READ);
    server->EnableAsync();
  });
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Count(WM_SOCKET_READ), 1u) << "an unanswered read must not come again";

  char buffer[100];
  owner.Run([&] { EXPECT_EQ(server->Receive(buffer, 40), 40); });
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 2, kWaitMs));
  owner.Run([&] { EXPECT_EQ(server->Receive(buffer, 100), 60); });
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Count(WM_SOCKET_READ), 2u) << "nothing is left, so no further read";
  owner.Run([&] { delete server; });
}

// Data followed by the peer's close: the reads come first, then exactly one close, and every
// byte can be received. Both with notifications on before the data and switched on after it.
TEST_F(R4SocketTest, DataThenCloseGiveReadsThenOneCloseWithNothingLost) {
  for (bool enableFirst : {true, false}) {
    SCOPED_TRACE(enableFirst ? "notifications on before the data" : "switched on afterwards");
    R4Socket client;
    const SOCKET accepted = ConnectPair(client);
    SocketTestThread owner;
    owner.Start();
    R4Socket* server = nullptr;
    int received = 0;
    int receivedAtClose = -1;
    owner.SetHandler([&](const MSG& msg) {
      char buffer[2048];
      if (msg.message == WM_SOCKET_READ) received += server->Receive(buffer, sizeof buffer);
      if (msg.message == WM_SOCKET_CLOSE) receivedAtClose = received;
    });
    auto enable = [&] {
      owner.Run([&] {
        server->SetAsyncEvents(FD_READ | FD_CLOSE);
        server->EnableAsync();
      });
    };
    owner.Run([&] {
      server = AttachSocket(accepted, 0);
    });
    if (enableFirst) enable();
    SendAll(client, std::string(10000, 'z'));
    client.Close(FALSE);
    if (!enableFirst) {
      WaitForBytes(owner, server, 10000);
      enable();
    }
    ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_CLOSE, 1, kWaitMs));
    Sleep(kQuietMs);
    const std::string sequence = Sequence(owner.Events());
    EXPECT_EQ(sequence.find('C'), sequence.size() - 1) << sequence;
    EXPECT_EQ(owner.Count(WM_SOCKET_CLOSE), 1u) << sequence;
    if (!enableFirst) {
      EXPECT_EQ(sequence, "RRRRRC");
    }
    owner.Run([&] {
      EXPECT_EQ(receivedAtClose, 10000);
      delete server;
    });
  }
}

// A receive that takes every byte waiting needs no new arming for the next bytes; bytes that come
// while a given read still waits for its receive, and a receive that leaves some, each give the
// next read, so that every byte is read through read events and none is given twice.
TEST_F(R4SocketTest, ReadsFollowEveryArrivalWhateverTheReceivesLeave) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  owner.Run([&] { server = AttachSocket(accepted, FD_READ | FD_CLOSE); });
  char buffer[64];
  std::string got;
  auto receive = [&](int most) {
    owner.Run([&] {
      const int n = server->Receive(buffer, most);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    });
  };

  SendAll(client, "a");
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));
  receive(64);  // takes all: the next read comes with the next bytes
  SendAll(client, "b");
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 2, kWaitMs));
  SendAll(client, "cd");  // while the read for "b" waits for its receive
  WaitForBytes(owner, server, 3);
  receive(2);  // "bc": leaves "d"
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 3, kWaitMs));
  receive(64);
  SendAll(client, "e");
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 4, kWaitMs));
  receive(64);
  client.Close(FALSE);
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_CLOSE, 1, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(Sequence(owner.Events()), "RRRRC");
  EXPECT_EQ(got, "abcde");
  owner.Run([&] { delete server; });
}

// A receive stops at an urgent byte's mark with normal bytes left behind it: those still give
// their read, on a socket that did not select out-of-band events too.
TEST_F(R4SocketTest, BytesBehindAnUrgentMarkStillGiveTheirRead) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  std::string got;  // on the owner thread
  owner.SetHandler([&](const MSG& msg) {
    char buffer[2048];
    if (msg.message != WM_SOCKET_READ) return;
    const int n = server->Receive(buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  });
  owner.Run([&] { server = AttachSocket(accepted, FD_READ | FD_CLOSE); });
  SendAll(client, "abc");
  ASSERT_EQ(client.Send("!", 1, MSG_OOB), 1);
  SendAll(client, "def");
  for (int i = 0; i < kWaitMs / 10; ++i) {
    std::string now;
    owner.Run([&] { now = got; });
    if (now == "abcdef") break;
    Sleep(10);
  }
  owner.Run([&] {
    EXPECT_EQ(got, "abcdef");
    delete server;
  });
}

// An asynchronous connect reports its outcome once, with the Winsock error: 0 and then the first
// write event for a listener, 10061 (and nothing else) for a port that nobody listens on.
TEST_F(R4SocketTest, AsynchronousConnectReportsItsOutcome) {
  R4Socket listener;
  listener.Create(SOCKET_STREAM);
  listener.Bind(0, "127.0.0.1");
  listener.Listen(5);
  struct Case {
    const char* name;
    UINT port;
    LPARAM error;
    const char* sequence;
  };
  const Case cases[] = {
      {"listening", listener.GetLocalPort(), 0, "KW"},
      {"refused", ClosedPort(), 10061, "K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketTestThread owner;
    owner.Start();
    R4Socket* socket = nullptr;
    owner.Run([&] {
      socket = new R4Socket;
      socket->Create(SOCKET_STREAM);
      socket->SetAsyncEvents(FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE);
      socket->EnableAsync();
      socket->ConnectAsync("127.0.0.1", c.port);
    });
    ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_CONNECT, 1, kWaitMs));
    Sleep(kQuietMs);
    const auto events = owner.Events();
    EXPECT_EQ(Sequence(events), c.sequence);
    EXPECT_EQ(events[0].lParam, c.error);
    owner.Run([&] {
      EXPECT_EQ(events[0].socket, static_cast<WPARAM>(socket->SocketHandle.load()));
      delete socket;
    });
  }
}

// A connection waiting gives one accept event, and the next only after an accept.
TEST_F(R4SocketTest, AcceptEventIsReArmedByAccept) {
  SocketTestThread owner;
  owner.Start();
  R4Socket* listener = nullptr;
  UINT port = 0;
  owner.Run([&] {
    listener = new R4Socket;
    listener->Create(SOCKET_STREAM);
    listener->SetAsyncEvents(FD_ACCEPT);
    listener->EnableAsync();
    listener->Bind(0, "127.0.0.1");
    listener->Listen(5);
    port = listener->GetLocalPort();
  });
  R4Socket first, second;
  first.Create(SOCKET_STREAM);
  first.Connect("127.0.0.1", port);
  second.Create(SOCKET_STREAM);
  second.Connect("127.0.0.1", port);
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_ACCEPT, 1, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Count(WM_SOCKET_ACCEPT), 1u);
  owner.Run([&] { EXPECT_EQ(closesocket(listener->Accept()), 0); });
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_ACCEPT, 2, kWaitMs));
  owner.Run([&] { EXPECT_EQ(closesocket(listener->Accept()), 0); });
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Count(WM_SOCKET_ACCEPT), 2u);
  owner.Run([&] { delete listener; });
}

// The write event comes when notifications are switched on for a connected socket, and after
// that only once a send has failed for want of room and room has come back.
TEST_F(R4SocketTest, WriteEventOnlyAfterABlockedSend) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  SocketTag tag = kNoSocketTag;
  owner.Run([&] {
    tag = SocketRegisterThread(accepted, 0);
    ASSERT_EQ(WSAAsyncSelect(accepted, tag, FD_WRITE), 0);
  });
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_WRITE, 1, kWaitMs));
  size_t sent = 0;
  owner.Run([&] {
    std::vector<char> block(65536, 'w');
    for (;;) {
      const int n = SocketSend(accepted, tag, block.data(), static_cast<int>(block.size()), 0);
      if (n == SOCKET_ERROR) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        break;
      }
      sent += static_cast<size_t>(n);
    }
  });
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Count(WM_SOCKET_WRITE), 1u) << "no room yet";
  std::vector<char> sink(sent);
  EXPECT_EQ(client.ReceiveWithTimeout(sink.data(), static_cast<int>(sent), 5000),
            static_cast<int>(sent));
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_WRITE, 2, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Count(WM_SOCKET_WRITE), 2u);
  owner.Run([&] { EXPECT_EQ(SocketClose(accepted, tag), 0); });
}

// A send with notifications on that finds no room waits for it rather than failing: every byte
// goes, the selection stays (a read still comes), and no write event is armed by it.
TEST_F(R4SocketTest, ASendWithNotificationsOnWaitsForRoomAndKeepsTheSelection) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  owner.Run([&] { server = AttachSocket(accepted, FD_READ | FD_WRITE | FD_CLOSE); });
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_WRITE, 1, kWaitMs));

  const std::string block(8 * 1024 * 1024, 's');  // far more than the sockets' buffers hold
  int sent = 0;
  std::future<void> sending = owner.RunAsync([&] {
    sent = server->Send(block.data(), static_cast<int>(block.size()));
  });
  std::string got(block.size(), '\0');
  EXPECT_EQ(client.ReceiveWithTimeout(got.data(), static_cast<int>(got.size()), 0),
            static_cast<int>(block.size()));
  ASSERT_EQ(std::future_status::ready, sending.wait_for(std::chrono::milliseconds(kWaitMs)));
  EXPECT_EQ(static_cast<int>(block.size()), sent);
  EXPECT_EQ(block, got);

  SendAll(client, "r");
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Count(WM_SOCKET_WRITE), 1u) << "a send that waited arms no write event";
  owner.Run([&] {
    EXPECT_TRUE(server->NotificationsOn);
    EXPECT_EQ(server->BytesSent.load(), block.size());
    delete server;
  });
}

// Another thread's close ends a send that waits for room on a peer that reads nothing.
TEST_F(R4SocketTest, AnotherThreadsCloseEndsASendThatWaitsForRoom) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  owner.Run([&] { server = AttachSocket(accepted, FD_READ | FD_CLOSE); });
  std::atomic<bool> failed{false};
  std::future<void> sending = owner.RunAsync([&] {
    const std::string block(64 * 1024 * 1024, 'b');
    failed = Caught([&] { server->Send(block.data(), static_cast<int>(block.size())); }) != nullptr;
  });
  // The send is waiting once the client's receive queue stops growing.
  DWORD seen = 0;
  for (int i = 0; i < kWaitMs / 50; ++i) {
    Sleep(50);
    const DWORD now = client.BytesAvailable();
    if (now != 0 && now == seen) break;
    seen = now;
  }
  EXPECT_NE(std::future_status::ready, sending.wait_for(std::chrono::milliseconds(0)));
  server->Close(FALSE);  // from this thread: shuts it down, the owner closes it
  ASSERT_EQ(std::future_status::ready, sending.wait_for(std::chrono::milliseconds(kWaitMs)));
  EXPECT_TRUE(failed);
  owner.Run([&] { delete server; });
}

// Bytes spliced from one connection to another arrive intact and in order, are counted at both
// sockets, and each splice re-arms the read event as a receive does. Ends that encipher or send
// with flags of their own are copied instead (-1), and nothing waiting moves nothing.
TEST_F(R4SocketTest, SpliceMovesWhatWaitsCountsItAndReArmsTheReadEvent) {
  SigpipeDisposition ignored(SIG_IGN);
  SocketSplicePipe pipe;
  ASSERT_TRUE(SocketOpenSplicePipe(&pipe));

  R4Socket inClient;
  const SOCKET inAccepted = ConnectPair(inClient);
  R4Socket outClient;
  R4Socket out;
  out.Attach(ConnectPair(outClient));
  SocketTestThread owner;
  owner.Start();
  R4Socket* in = nullptr;
  owner.Run([&] { in = AttachSocket(inAccepted, FD_READ); });

  std::string data(1000000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] { SendAll(inClient, data); });
  WaitForBytes(owner, in, 2000);
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));
  int first = 0;
  owner.Run([&] { first = in->SpliceTo(out, 1000, pipe); });
  EXPECT_EQ(1000, first);
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 2, kWaitMs)) << "the splice re-arms the read";
  // The rest as it comes, while the far end reads.
  int moved = first;
  std::future<void> relaying = owner.RunAsync([&] {
    const auto start = std::chrono::steady_clock::now();
    while (moved < static_cast<int>(data.size()) && MillisecondsSince(start) < kWaitMs) {
      const int got = in->SpliceTo(out, 65536, pipe);
      EXPECT_LE(got, 65536);
      if (got > 0) moved += got; else Sleep(1);
    }
    EXPECT_EQ(0, in->SpliceTo(out, 65536, pipe)) << "nothing waits";
  });
  std::string got(data.size(), '\0');
  EXPECT_EQ(outClient.ReceiveWithTimeout(got.data(), static_cast<int>(got.size()), 0),
            static_cast<int>(data.size()));
  relaying.wait();
  writer.join();
  EXPECT_EQ(static_cast<int>(data.size()), moved);
  EXPECT_TRUE(data == got);
  EXPECT_EQ(out.BytesSent.load(), data.size());
  // Traffic that filled the pipe made it grow, where the system grants pipes that much.
  long softPages = 0;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-user-pages-soft", "r")) {
    if (std::fscanf(limit, "%ld", &softPages) != 1) softPages = 0;
    std::fclose(limit);
  }
  if (softPages == 0 || softPages >= 4 * 256) {
    EXPECT_TRUE(pipe.grown);
    EXPECT_EQ(1024 * 1024, pipe.capacity);
  }

  SendAll(inClient, "more");
  WaitForBytes(owner, in, 4);
  owner.Run([&] {
    EXPECT_EQ(in->BytesReceived.load(), data.size());
    out.SendFlags = MSG_DONTROUTE;
    EXPECT_EQ(-1, in->SpliceTo(out, 65536, pipe));
    out.SendFlags = 0;
    in->CipherOn = TRUE;
    EXPECT_EQ(-1, in->SpliceTo(out, 65536, pipe));
    in->CipherOn = FALSE;
    EXPECT_EQ(4, in->SpliceTo(out, 65536, pipe));
    delete in;
  });
  SocketCloseSplicePipe(&pipe);
  EXPECT_EQ(-1, pipe.readEnd);
}

// Without SIGPIPE ignored no pipe is given: a splice into a connection that has gone would
// raise it.
TEST_F(R4SocketTest, NoSplicePipeWhileSigpipeIsNotIgnored) {
  SigpipeDisposition standard(SIG_DFL);
  SocketSplicePipe pipe;
  EXPECT_FALSE(SocketOpenSplicePipe(&pipe));
  EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
  EXPECT_EQ(-1, pipe.readEnd);
}

// A listener with a callback: each connection calls it once, on the one notification thread.
TEST_F(R4SocketTest, ListenerCallbackRunsOnTheNotificationThreadOncePerConnection) {
  struct State {
    std::atomic<int> accepted{0};
    std::atomic<DWORD> thread{0};
    std::atomic<bool> oneThread{true};
  } state;
  R4Socket listener;
  listener.SetCallback(
      [](void* data, R4Socket* socket, DWORD event) {
        State* s = static_cast<State*>(data);
        DWORD expected = 0;
        const DWORD me = GetCurrentThreadId();
        if (!s->thread.compare_exchange_strong(expected, me) && expected != me)
          s->oneThread = false;
        if (event == FD_ACCEPT) {
          closesocket(socket->Accept());
          ++s->accepted;
        }
      },
      &state);
  listener.Create(SOCKET_STREAM);
  listener.SetAsyncEvents(FD_ACCEPT);
  listener.EnableAsync();
  listener.Bind(0, "127.0.0.1");
  listener.Listen(5);
  R4Socket first, second;
  first.Create(SOCKET_STREAM);
  first.Connect("127.0.0.1", listener.GetLocalPort());
  second.Create(SOCKET_STREAM);
  second.Connect("127.0.0.1", listener.GetLocalPort());
  for (int i = 0; i < kWaitMs / 10 && state.accepted < 2; ++i) Sleep(10);
  Sleep(kQuietMs);
  EXPECT_EQ(state.accepted, 2);
  EXPECT_TRUE(state.oneThread);
  EXPECT_NE(state.thread, GetCurrentThreadId());
  listener.Close(FALSE);
}

// A socket handed from one thread to another: once the new owner has attached it, its events
// go there and no longer to the old owner.
TEST_F(R4SocketTest, AttachMovesTheSocketToAnotherThread) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread first, second;
  first.Start();
  second.Start();
  R4Socket* a = nullptr;
  R4Socket* b = nullptr;
  char buffer[16];
  first.SetHandler([&](const MSG& msg) {
    if (msg.message == WM_SOCKET_READ) a->Receive(buffer, sizeof buffer);
  });
  second.SetHandler([&](const MSG& msg) {
    if (msg.message == WM_SOCKET_READ) b->Receive(buffer, sizeof buffer);
  });
  first.Run([&] {
    a = AttachSocket(accepted, FD_READ | FD_CLOSE);
  });
  SendAll(client, "1");
  ASSERT_TRUE(first.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));

  SOCKET handed = INVALID_SOCKET;
  first.Run([&] {
    a->DisableAsync();
    handed = a->SocketHandle;
    a->Attach(INVALID_SOCKET);
  });
  second.Run([&] {
    b = AttachSocket(handed, FD_READ | FD_CLOSE);
  });
  SendAll(client, "2");
  ASSERT_TRUE(second.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));
  client.Close(FALSE);
  ASSERT_TRUE(second.WaitForCount(WM_SOCKET_CLOSE, 1, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(Sequence(first.Events()), "R");
  EXPECT_EQ(Sequence(second.Events()), "RC");
  EXPECT_EQ(second.Events()[0].socket, static_cast<WPARAM>(handed));
  first.Run([&] { delete a; });
  second.Run([&] { delete b; });
}

// What a registration keeps of its socket instead of asking the system again: both ends'
// addresses (right after the connect, on the accepting thread and after a hand-over) and the
// blocking mode, which the system must hold too as notifications go on and off.
TEST_F(R4SocketTest, AddressesAndBlockingModeAreKeptRightThroughConnectAndHandOver) {
  auto addressOf = [](SOCKET s, bool peer) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    const int result = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&sin), &length)
                            : getsockname(s, reinterpret_cast<sockaddr*>(&sin), &length);
    EXPECT_EQ(result, 0);
    return std::make_pair(std::string(inet_ntoa(sin.sin_addr)), UINT{ntohs(sin.sin_port)});
  };
  auto reported = [](R4Socket& socket, bool peer) {
    return peer ? std::make_pair(socket.GetPeerAddress(), socket.GetPeerPort())
                : std::make_pair(socket.GetLocalAddress(), socket.GetLocalPort());
  };
  auto blocking = [](SOCKET s) { return (fcntl(s, F_GETFL) & O_NONBLOCK) == 0; };

  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  EXPECT_TRUE(blocking(client.SocketHandle)) << "a new socket blocks";
  {
    // So does an accepted one: a receive waits for the byte that comes later. (Its descriptor
    // is made blocking only for such a call; a session that selects notifications at once never
    // makes one.)
    std::thread later([&client] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.Send("k", 1, 0);
    });
    char byte = 0;
    EXPECT_EQ(SocketRecv(accepted, kNoSocketTag, &byte, 1, 0), 1);
    later.join();
    EXPECT_EQ(byte, 'k');
    EXPECT_TRUE(blocking(accepted));
  }
  for (bool peer : {false, true}) {
    SCOPED_TRACE(peer ? "peer" : "local");
    for (int ask = 0; ask < 2; ++ask)  // the second answer is the kept one
      EXPECT_EQ(reported(client, peer), addressOf(client.SocketHandle, peer));
  }

  SocketTestThread first, second;
  first.Start();
  second.Start();
  R4Socket* a = nullptr;
  R4Socket* b = nullptr;
  first.Run([&] {
    a = AttachSocket(accepted, FD_READ | FD_CLOSE);
    EXPECT_FALSE(blocking(accepted)) << "notifications on make it non-blocking";
    for (bool peer : {false, true}) EXPECT_EQ(reported(*a, peer), addressOf(accepted, peer));
    EXPECT_EQ(a->GetPeerPort(), client.GetLocalPort());
    a->DisableAsync();
    EXPECT_TRUE(blocking(accepted)) << "and off blocking again";
    a->Attach(INVALID_SOCKET);
  });
  second.Run([&] {
    b = AttachSocket(accepted, 0);
    EXPECT_TRUE(blocking(accepted));
    for (bool peer : {false, true}) EXPECT_EQ(reported(*b, peer), addressOf(accepted, peer));
    b->SetAsyncEvents(FD_READ);
    b->EnableAsync();
    EXPECT_FALSE(blocking(accepted)) << "the hand-over kept the mode it knew in step";
  });
  client.SetAsyncEvents(FD_WRITE);
  client.EnableAsync();
  EXPECT_FALSE(blocking(client.SocketHandle));
  client.DisableAsync();
  EXPECT_TRUE(blocking(client.SocketHandle));
  SendAll(client, "ping");
  ASSERT_TRUE(second.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));
  first.Run([&] { delete a; });
  second.Run([&] { delete b; });
}

// Once the peer has ended, the bytes left are counted with the event that told of it; each
// receive, peek or not, must leave the count true, down to nothing, and nothing may be lost.
TEST_F(R4SocketTest, BytesLeftAfterThePeersEndAreCountedTrueAfterEachReceive) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  owner.Run([&] { server = AttachSocket(accepted, FD_READ | FD_CLOSE); });
  SendAll(client, "0123456789");
  client.ShutdownSend();
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_READ, 1, kWaitMs));
  owner.Run([&] {
    auto truth = [&] {
      int waiting = -1;
      EXPECT_EQ(ioctl(accepted, FIONREAD, &waiting), 0);
      return static_cast<DWORD>(waiting);
    };
    while (truth() < 10) Sleep(1);
    std::string got;
    char buffer[16];
    for (int step : {3, 0, 4, 16}) {
      SCOPED_TRACE(step);
      if (step == 0) {
        ASSERT_EQ(server->Peek(buffer, 2), 2);
      } else {
        const int n = server->Receive(buffer, step);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
      }
      EXPECT_EQ(server->BytesAvailable(), truth());
      EXPECT_EQ(server->BytesAvailable(), 10 - got.size());
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(server->Receive(buffer, sizeof buffer), 0) << "the end, nothing more";
  });
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_CLOSE, 1, kWaitMs));
  owner.Run([&] { delete server; });
}

// A connection that the peer resets gives its close, and a receive on it gives nothing rather
// than an error, with notifications on or off; a clean end after our own end of sending counts
// as an end too. Neither answer changes on asking again.
TEST_F(R4SocketTest, AReceiveAfterAResetOrBothEndsGivesNothingAndTheCloseComes) {
  for (bool reset : {true, false}) {
    for (bool notifications : {true, false}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "both ends") +
                   (notifications ? ", notifications on" : ", notifications off"));
      R4Socket client;
      const SOCKET accepted = ConnectPair(client);
      SocketTestThread owner;
      owner.Start();
      R4Socket* server = nullptr;
      owner.Run([&] { server = AttachSocket(accepted, notifications ? FD_READ | FD_CLOSE : 0); });
      if (reset) {
        const linger abort{1, 0};
        ASSERT_EQ(::setsockopt(client.SocketHandle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort),
                  0);
      } else {
        owner.Run([&] { server->ShutdownSend(); });
      }
      client.Close(FALSE);
      if (notifications) {
        ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_CLOSE, 1, kWaitMs));
      } else {
        ASSERT_EQ(SocketWaitReadable(accepted, kNoSocketTag, kWaitMs), 1);
      }
      owner.Run([&] {
        char buffer[16];
        for (int i = 0; i < 2; ++i) {
          auto caught = Caught([&] { EXPECT_EQ(server->Receive(buffer, sizeof buffer), 0); });
          EXPECT_EQ(caught, nullptr) << "error " << caught->ErrorCode;
        }
        delete server;
      });
      EXPECT_EQ(Sequence(owner.Events()), notifications ? "C" : "");
    }
  }
}

// Out-of-band data gives its own event, which a receive with MSG_OOB answers with the byte.
TEST_F(R4SocketTest, OutOfBandDataGivesItsEventAndCanBeReceived) {
  R4Socket client;
  const SOCKET accepted = ConnectPair(client);
  SocketTestThread owner;
  owner.Start();
  R4Socket* server = nullptr;
  std::string urgent;  // on the owner thread
  owner.SetHandler([&](const MSG& msg) {
    char buffer[2048];
    if (msg.message == WM_SOCKET_OOB) {
      const int n = server->Receive(buffer, sizeof buffer, MSG_OOB);
      if (n > 0) urgent.append(buffer, static_cast<size_t>(n));
    }
  });
  owner.Run([&] {
    server = AttachSocket(accepted, FD_READ | FD_OOB | FD_CLOSE);
  });
  ASSERT_EQ(client.Send("!", 1, MSG_OOB), 1);
  ASSERT_TRUE(owner.WaitForCount(WM_SOCKET_OOB, 1, kWaitMs));
  Sleep(kQuietMs);
  EXPECT_EQ(Sequence(owner.Events()), "O");
  owner.Run([&] {
    EXPECT_EQ(urgent, "!");
    delete server;
  });
}

// --- Connects and addresses ----------------------------------------------------------------------

TEST_F(R4SocketTest, BlockingConnectToAClosedPortThrowsRefused) {
  const UINT port = ClosedPort();
  R4Socket socket;
  socket.Create(SOCKET_STREAM);
  auto e = Caught([&] { socket.Connect("127.0.0.1", port); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode, 10061);
  EXPECT_EQ(e->ErrorText, "Connection refused by Remote Host");
  EXPECT_FALSE(socket.Connected);
}

TEST_F(R4SocketTest, BindRejectsTextsThatAreNoAddress) {
  for (const char* text : {"255.255.255.255", "abc", ""}) {
    SCOPED_TRACE(text);
    R4Socket socket;
    socket.Create(SOCKET_STREAM);
    auto e = Caught([&] { socket.Bind(0, text); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrorCode, 10022);
    EXPECT_EQ(e->ErrorText, "Could not connect to remote host");
  }
}

TEST_F(R4SocketTest, SendToAHostThatCannotBeResolvedThrowsTheLookupText) {
  R4Socket socket;
  socket.Create(SOCKET_DATAGRAM);
  auto e = Caught([&] { socket.SendTo("x", 1, 9, ""); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode, 10022);
  EXPECT_EQ(e->ErrorText, "Host name lookup for '' failed");
  EXPECT_EQ(socket.BytesSent.load(), 0u);
}

TEST_F(R4SocketTest, DatagramsCarryTheirSenderAndAnEmptyOneDoesNotBlockTheNext) {
  R4Socket receiver, sender;
  receiver.Create(SOCKET_DATAGRAM);
  receiver.Bind(0, "127.0.0.1");
  sender.Create(SOCKET_DATAGRAM);
  sender.Bind(0, "127.0.0.1");
  EXPECT_EQ(sender.SendTo("", 0, receiver.GetLocalPort(), "127.0.0.1"), 0) << "sends nothing";
  ASSERT_EQ(SocketSendTo(sender.SocketHandle, kNoSocketTag, "", 0, 0, 0x7F000001,
                         static_cast<WORD>(receiver.GetLocalPort())),
            0);
  EXPECT_EQ(sender.SendTo("ping", 4, receiver.GetLocalPort(), "127.0.0.1"), 4);
  ASSERT_EQ(SocketWaitReadable(receiver.SocketHandle, kNoSocketTag, kWaitMs), 1);
  char buffer[16];
  std::string address;
  UINT port = 0;
  EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, address, port), 0) << "the empty one";
  ASSERT_EQ(SocketWaitReadable(receiver.SocketHandle, kNoSocketTag, kWaitMs), 1);
  ASSERT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, address, port), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, sender.GetLocalPort());
  EXPECT_EQ(receiver.BytesReceived.load(), 4u);

  // The same through Receive on a connected socket; with nothing waiting it takes nothing.
  receiver.Connect("127.0.0.1", sender.GetLocalPort());
  ASSERT_EQ(SocketSendTo(sender.SocketHandle, kNoSocketTag, "", 0, 0, 0x7F000001,
                         static_cast<WORD>(receiver.GetLocalPort())),
            0);
  EXPECT_EQ(sender.SendTo("pong", 4, receiver.GetLocalPort(), "127.0.0.1"), 4);
  ASSERT_EQ(SocketWaitReadable(receiver.SocketHandle, kNoSocketTag, kWaitMs), 1);
  EXPECT_EQ(receiver.Receive(buffer, sizeof buffer, 0), 0) << "the empty one";
  ASSERT_EQ(SocketWaitReadable(receiver.SocketHandle, kNoSocketTag, kWaitMs), 1);
  ASSERT_EQ(receiver.Receive(buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  EXPECT_EQ(receiver.Receive(buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(receiver.BytesReceived.load(), 8u);
}

// --- Receives ------------------------------------------------------------------------------------

TEST_F(R4SocketTest, ReceiveAndPeekNeverWaitAndPeekCountsNothing) {
  R4Socket client, server;
  server.Attach(ConnectPair(client));
  char buffer[16];
  EXPECT_EQ(server.Receive(buffer, sizeof buffer), 0) << "nothing waiting";
  R4Socket unopened;
  EXPECT_EQ(unopened.Receive(buffer, sizeof buffer), 0) << "no handle";

  SendAll(client, "hello");
  ASSERT_EQ(SocketWaitReadable(server.SocketHandle, kNoSocketTag, kWaitMs), 1);
  while (server.BytesAvailable() < 5) Sleep(1);
  ASSERT_EQ(server.Peek(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(server.BytesReceived.load(), 0u);
  ASSERT_EQ(server.Receive(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(server.BytesReceived.load(), 5u);
  EXPECT_EQ(client.BytesSent.load(), 5u);
}

// ReadLine takes one line, its end included, whatever bytes it holds; leaves what follows; and
// on a time-out gives what came so far.
TEST_F(R4SocketTest, ReadLineTakesOneWholeLine) {
  const std::string longLine = std::string(1000, 'L') + "\n";
  struct Case {
    const char* name;
    std::string sent;
    int timeoutMs;
    int result;
    std::string line;
    DWORD left;
  };
  const Case cases[] = {
      {"time-out below one step", "abc\r\n", 5, 0, "", 5},
      {"CR LF ends at the line feed", "abc\r\ndef", 1000, 5, "abc\r\n", 3},
      {"LF alone", "abc\ndef", 1000, 4, "abc\n", 3},
      {"NUL bytes inside", std::string("a\0b\0c\nz", 7), 1000, 6, std::string("a\0b\0c\n", 6), 1},
      {"longer than one peek", longLine + "next", 1000, 1001, longLine, 4},
      {"no line feed before the time-out", "abc", 50, 3, "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R4Socket client, server;
    server.Attach(ConnectPair(client));
    SendAll(client, c.sent);
    while (server.BytesAvailable() < c.sent.size()) Sleep(1);
    std::string line = "old";
    EXPECT_EQ(server.ReadLine(line, c.timeoutMs), c.result);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(server.BytesAvailable(), c.left);
  }
}

TEST_F(R4SocketTest, ReadLineRefusesALineLongerThan64KiB) {
  R4Socket client, server;
  server.Attach(ConnectPair(client));
  const std::string sent(70000, 'x');
  std::thread sender([&] { SendAll(client, sent); });  // more than the receive buffer may hold
  std::string line;
  auto e = Caught([&] { server.ReadLine(line, 5000); });
  sender.join();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode, 0);
  EXPECT_EQ(e->ErrorText, "Line longer than 65536 bytes");
  EXPECT_EQ(line, sent.substr(0, R4Socket::kMaxLineLength));
  const DWORD rest = static_cast<DWORD>(sent.size() - R4Socket::kMaxLineLength);
  for (int i = 0; i < kWaitMs && server.BytesAvailable() < rest; ++i) Sleep(1);
  EXPECT_EQ(server.BytesAvailable(), rest) << "the rest waits";
}

// ReceiveWithTimeout stops at once when the peer has ended or when, after the first piece, the
// next one is not already there; it gives what it got, and puts the notifications back as found.
TEST_F(R4SocketTest, ReceiveWithTimeoutGivesWhatCame) {
  struct Case {
    const char* name;
    int sent;
    bool peerCloses;
    int asked;
    int result;
  };
  const Case cases[] = {
      {"600 of 1000, then the peer ends", 600, true, 1000, 600},
      {"3 of 10, the peer stays", 3, false, 10, 3},
      {"all 10", 10, false, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool notificationsOn : {false, true}) {
      R4Socket client, server;
      server.Attach(ConnectPair(client));
      if (notificationsOn) {
        server.SetAsyncEvents(FD_READ);
        server.EnableAsync();
      }
      SendAll(client, std::string(static_cast<size_t>(c.sent), 'r'));
      if (c.peerCloses) client.Close(FALSE);
      while (server.BytesAvailable() < static_cast<DWORD>(c.sent)) Sleep(1);
      std::vector<char> buffer(static_cast<size_t>(c.asked));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(server.ReceiveWithTimeout(buffer.data(), c.asked, 5000), c.result);
      EXPECT_LT(MillisecondsSince(start), 4000) << "no full wait after the first piece";
      EXPECT_EQ(server.NotificationsOn, notificationsOn ? TRUE : FALSE);
    }
  }
  R4Socket unopened;
  char byte;
  EXPECT_EQ(unopened.ReceiveWithTimeout(&byte, 0, 5000), 0);
  const auto start = std::chrono::steady_clock::now();
  auto e = Caught([&] { unopened.ReceiveWithTimeout(&byte, 1, 5000); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode, 10038);
  EXPECT_LT(MillisecondsSince(start), 1000) << "no wait on a socket without a handle";
}

// --- Sends ---------------------------------------------------------------------------------------

TEST_F(R4SocketTest, SendFileSendsTheWholeFileFromItsStart) {
  std::string content;
  for (int i = 0; i < 150000; ++i) content += static_cast<char>('a' + i % 26);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());  // at the end
  R4Socket client, server;
  server.Attach(ConnectPair(client));
  std::thread sender([&] {
    try {
      server.SendFile(file);
    } catch (R4SocketException* e) {
      ADD_FAILURE() << TakeSocketException(e).ErrorText;
    }
  });
  std::vector<char> received(content.size());
  EXPECT_EQ(client.ReceiveWithTimeout(received.data(), static_cast<int>(received.size()), 5000),
            static_cast<int>(content.size()));
  sender.join();
  std::fclose(file);
  EXPECT_EQ(std::string(received.begin(), received.end()), content);
  EXPECT_EQ(server.BytesSent.load(), content.size());
}

TEST_F(R4SocketTest, SendFormattedSendsTheTextWithoutItsTerminator) {
  R4Socket client, server;
  server.Attach(ConnectPair(client));
  EXPECT_EQ(server.SendFormatted("CONNECT %s:%u HTTP/1.0\r\n\r\n", "example", 443u), 32);
  char buffer[64];
  ASSERT_EQ(client.ReceiveWithTimeout(buffer, 32, 5000), 32);
  EXPECT_EQ(std::string(buffer, 32), "CONNECT example:443 HTTP/1.0\r\n\r\n");
}

// Close with dontLinger 0 keeps a handle whose close failed, so that a later close can try again;
// with 1 the handle is forgotten.
TEST_F(R4SocketTest, CloseOfAHandleThatIsNoLongerThisSocketsKeepsItOnlyWithoutDontLinger) {
  for (BOOL dontLinger : {FALSE, TRUE}) {
    R4Socket client, server;
    server.Attach(ConnectPair(client));
    const SOCKET handle = server.SocketHandle;
    R4Socket thief;  // the number registered again elsewhere: the server's registration is gone
    thief.Attach(handle);
    server.Close(dontLinger);
    EXPECT_EQ(server.SocketHandle, dontLinger ? INVALID_SOCKET : handle);
    server.SocketHandle = INVALID_SOCKET;
    EXPECT_NE(fcntl(handle, F_GETFD), -1) << "someone else's socket is never closed";
  }
}

}  // namespace
