// The console protocol end to end: the real korvane-engine in a fresh home, driven by the
// tests' own console (console_client.h) over loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "admin/console_client.h"
#include "platform/kernel_objects.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/console_engine_settings.h"
#include "support/files.h"
#include "support/private_network.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

using console_client::Console;
using console_client::Message;

const std::string& kProduct = kConsoleTestProduct;
const std::string& kConsoleService = kConsoleTestService;

uint16_t FreePort() { return FreeConsoleTestPort(); }

// Whether a TCP connection to address:port is taken.
bool Reachable(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

class ConsoleEndToEndTest : public ConsoleEngineTest {
 protected:
  // Here a start that did not signal ready goes on (EXPECT), as this test always has.
  void StartEngine() {
    bool ready = false;
    engine_ = StartEngineProcess(&ready);
    ASSERT_GT(engine_.pid, 0);
    EXPECT_TRUE(ready);
  }
  // Waits for the engine's run to end; its exit status.
  int WaitForEngineEnd() {
    std::string output;
    const int status = FinishChild(&engine_, &output, 30000);
    engine_.pid = -1;
    return status;
  }

  // Logs in and takes the first queued reply (5 or 120).
  uint16_t LogIn(Console& console, const std::string& user, const std::string& password,
                 const char* to = "127.0.0.1") {
    if (!console.Connect(consolePort_, user, password, nullptr, 0, to)) return 0;
    auto first = console.ReadNotice();
    return first ? first->message.code : 0;
  }

};

// The whole story of one owner: first login with the empty password, the password change,
// reading and changing a user, a service and the rights, watching and ending a live session,
// committing, shutting down, and finding the changes after a restart.
TEST_F(ConsoleEndToEndTest, FirstLoginChangesAndWatchesThenCommitsAndSurvivesARestart) {
  StartEngine();
  // Loopback only while the Administrator has no password.
  EXPECT_FALSE(Reachable("127.0.0.2", consolePort_));

  Console console;
  ASSERT_EQ(LogIn(console, "Administrator", ""), 120);
  EXPECT_EQ(console.Request({10}).first, 2);  // only the password change until reply 5
  auto answer = console.Request({120, "Administrator", "", "s3cret"});
  EXPECT_EQ(answer.first, 1);
  EXPECT_EQ(answer.last, 3);
  ASSERT_TRUE(console.WaitFor(5));
  EXPECT_TRUE(Reachable("127.0.0.2", consolePort_));  // now on every interface

  answer = console.Request({10}, 1);
  EXPECT_EQ(answer.last, 3);
  ASSERT_EQ(answer.objects.size(), 1u);
  EXPECT_NE(answer.objects[0].find("Korvane 3.0"), std::string::npos);
  ASSERT_EQ(console.Request({80}).last, 3);

  // A user: added, relayed back with its record, changed with an empty password (kept).
  console_client::User alice;
  alice.name = "alice";
  alice.description = "first";
  alice.password = "pw";
  ASSERT_TRUE(console.Send(22, "alice"));
  ASSERT_TRUE(console.SendFrame(alice.Encode()));
  auto reply = console.ReadAnswer();
  EXPECT_EQ(reply.first, 1);
  EXPECT_EQ(reply.last, 3);
  const std::string aliceName = "alice";
  auto added = console.WaitFor(22, &aliceName);
  ASSERT_TRUE(added);
  auto addedUser = console_client::User::Decode(added->objects.at(0));
  ASSERT_TRUE(addedUser);
  EXPECT_EQ(addedUser->password, "pw");

  console_client::User changed = *addedUser;
  changed.name = "mallory";  // the record is stored under the name requested
  changed.description = "changed by console";
  changed.password = "";
  ASSERT_TRUE(console.Send(24, "alice"));
  ASSERT_TRUE(console.SendFrame(changed.Encode()));
  EXPECT_EQ(console.ReadAnswer().last, 3);
  auto modified = console.WaitFor(24, &aliceName);
  ASSERT_TRUE(modified);
  auto modifiedUser = console_client::User::Decode(modified->objects.at(0));
  ASSERT_TRUE(modifiedUser);
  EXPECT_EQ(modifiedUser->name, "alice");
  EXPECT_EQ(modifiedUser->description, "changed by console");
  EXPECT_EQ(modifiedUser->password, "pw");

  // A service: read through its state notice, changed, relayed.
  answer = console.Request({35, kConsoleService, "2"});
  EXPECT_EQ(answer.last, 3);
  auto state = console.WaitFor(35, &kConsoleService);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->message.text2, "1");
  auto service = console_client::Service::Decode(state->objects.at(0));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->port, consolePort_);
  service->description = "Console door";
  ASSERT_TRUE(console.Send(34, kConsoleService));
  ASSERT_TRUE(console.SendFrame(service->Encode()));
  EXPECT_EQ(console.ReadAnswer().last, 3);
  auto serviceRelay = console.WaitFor(34, &kConsoleService);
  ASSERT_TRUE(serviceRelay);
  EXPECT_EQ(console_client::Service::Decode(serviceRelay->objects.at(0))->description,
            "Console door");

  // The rights: all thirteen read, one description changed, all thirteen sent back.
  answer = console.Request({40}, 13);
  ASSERT_EQ(answer.objects.size(), 13u);
  EXPECT_EQ(answer.last, 3);
  std::vector<console_client::Right> rights;
  for (const std::string& object : answer.objects) {
    auto right = console_client::Right::Decode(object);
    ASSERT_TRUE(right);
    rights.push_back(*right);
  }
  EXPECT_EQ(rights[3].type, 3u);
  rights[3].description = "Who adds users";
  ASSERT_TRUE(console.Send(42));
  for (const auto& right : rights) ASSERT_TRUE(console.SendFrame(right.Encode()));
  EXPECT_EQ(console.ReadAnswer().last, 3);
  auto rightsRelay = console.WaitFor(42);
  ASSERT_TRUE(rightsRelay);
  EXPECT_EQ(console_client::Right::Decode(rightsRelay->objects.at(3))->description,
            "Who adds users");

  // A live WWW session from another machine appears and is ended by the console.
  const std::string client = "127.0.0.3";
  secure_peer::Connection browser;
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, client.c_str(), &self.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wwwPort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    browser = secure_peer::Connection(fd);
  }
  ASSERT_TRUE(console.WaitFor(71, &client));
  auto started = console.WaitFor(74, &client);
  ASSERT_TRUE(started);
  const std::string id = started->message.text2;
  ASSERT_EQ(started->objects.size(), 1u);

  answer = console.Request({70});
  EXPECT_EQ(answer.last, 3);
  auto listed = console.WaitFor(74, &client, &id);
  ASSERT_TRUE(listed);

  answer = console.Request({76, client, id});
  EXPECT_EQ(answer.first, 1);
  EXPECT_EQ(answer.last, 3);
  ASSERT_TRUE(console.WaitFor(76, &client, &id));
  ASSERT_TRUE(console.WaitFor(73, &client));
  EXPECT_EQ(browser.ReadToEnd(3000), "");

  EXPECT_EQ(console.Request({12}).last, 3);
  answer = console.Request({140});
  EXPECT_EQ(answer.first, 1);
  EXPECT_EQ(answer.last, 3);
  EXPECT_EQ(WaitForEngineEnd(), 0);

  // After a restart: the password, the user, the service and the rights as changed.
  StartEngine();
  EXPECT_TRUE(Reachable("127.0.0.2", consolePort_));
  Console again;
  EXPECT_EQ(LogIn(again, "Administrator", ""), 0);
  Console owner;
  ASSERT_EQ(LogIn(owner, "Administrator", "s3cret", "127.0.0.2"), 5);
  answer = owner.Request({40}, 13);
  ASSERT_EQ(answer.objects.size(), 13u);
  EXPECT_EQ(console_client::Right::Decode(answer.objects[3])->description, "Who adds users");
  answer = owner.Request({20}, 1);
  ASSERT_EQ(answer.objects.size(), 1u);
  EXPECT_NE(answer.objects[0].find("changed by console"), std::string::npos);
  ASSERT_EQ(owner.Request({80}).last, 3);
  owner.Request({35, kConsoleService, "2"});
  auto serviceAgain = owner.WaitFor(35, &kConsoleService);
  ASSERT_TRUE(serviceAgain);
  EXPECT_EQ(console_client::Service::Decode(serviceAgain->objects.at(0))->description,
            "Console door");
  EXPECT_EQ(owner.Request({140}).last, 3);
  EXPECT_EQ(WaitForEngineEnd(), 0);
}

// Command 13 rereads the store while every service runs: each enabled service goes on
// listening, one whose settings the store now holds otherwise is restarted with them, and one
// that did not change is left running as it was.
TEST_F(ConsoleEndToEndTest, ReloadKeepsEveryServiceListeningAndRestartsOnlyTheChangedOne) {
  const uint16_t telnetPort = FreePort();
  const std::string telnet = kProduct + "\\Services\\Telnet Proxy server";
  ASSERT_TRUE(RegSetTextValue(telnet, "ServiceType", "CTelnetService"));
  ASSERT_TRUE(RegSetTextValue(telnet, "Name", "Telnet Proxy server"));
  ASSERT_TRUE(RegSetDwordValue(telnet, "PortNumber", telnetPort));
  StartEngine();
  EXPECT_TRUE(Reachable("127.0.0.1", wwwPort_));
  EXPECT_TRUE(Reachable("127.0.0.1", telnetPort));

  Console console;
  ASSERT_EQ(LogIn(console, "Administrator", ""), 120);
  ASSERT_EQ(console.Request({120, "Administrator", "", "s3cret"}).last, 3);
  ASSERT_TRUE(console.WaitFor(5));

  const uint16_t movedPort = FreePort();
  ASSERT_TRUE(RegSetDwordValue(telnet, "PortNumber", movedPort));
  auto answer = console.Request({13});
  EXPECT_EQ(answer.first, 1);
  EXPECT_EQ(answer.last, 3);

  // The WWW proxy answers a real request as before; the Telnet proxy is on its new port.
  std::string output;
  const int status =
      RunChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "-x",
                "http://127.0.0.1:" + std::to_string(wwwPort_), "http://127.0.0.1:9/"},
               &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.rfind("000", 0), 0u) << output;  // an HTTP answer came
  EXPECT_TRUE(Reachable("127.0.0.1", movedPort));
  EXPECT_FALSE(Reachable("127.0.0.1", telnetPort));
  EXPECT_TRUE(Reachable("127.0.0.1", consolePort_));
  EXPECT_EQ(console.Request({10}, 1).last, 3);

  auto serviceLog = [&](const std::string& name) {
    std::string text;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(home_.File("Logs"), error)) {
      if (file.path().filename().string().rfind(name + ".", 0) == 0)
        text += ReadWholeFile(file.path().string());
    }
    return text;
  };
  EXPECT_TRUE(WaitUntil(
      [&] { return serviceLog("Telnet Proxy server").find("Service stopped") != std::string::npos; },
      10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(serviceLog("WWW Proxy server").find("Service stopped"), std::string::npos);

  // The accounts and rights that the start made and the store never held are still there: the
  // Administrator may still shut the engine down.
  EXPECT_EQ(console.Request({140}).last, 3);
  EXPECT_EQ(WaitForEngineEnd(), 0);
}

// A WWW request to a port where nothing listens lasts a few milliseconds: a console whose
// thread is held in a long send the whole time (it reads nothing until the session is gone)
// still learns of the session in order, started and changed with its record as it was then,
// and then ended.
TEST_F(ConsoleEndToEndTest, ASessionGoneBeforeAConsoleWritesItsStartStillReachesItInOrder) {
  StartEngine();
  Console owner;
  ASSERT_EQ(LogIn(owner, "Administrator", ""), 120);
  ASSERT_EQ(owner.Request({120, "Administrator", "", "s3cret"}).last, 3);
  ASSERT_TRUE(owner.WaitFor(5));
  ASSERT_EQ(owner.Request({80}).last, 3);

  // The held console, on a machine of its own, with a small receive buffer.
  const std::string held = "127.0.0.2";
  Console watcher;
  ASSERT_TRUE(watcher.Connect(consolePort_, "Administrator", "s3cret", held.c_str(), 4096));
  auto first = watcher.ReadNotice(15000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->message.code, 5);
  ASSERT_EQ(watcher.Request({80}).last, 3);
  // A message far larger than every buffer between the engine and the held console: its thread
  // is in that send until the console reads, and whatever is queued after it waits.
  const std::string big(12 * 1024 * 1024, 'm');
  ASSERT_EQ(owner.Request({91, held, big}, 0, 30000).last, 3);

  const std::string client = "127.0.0.3";
  const std::string target = "http://127.0.0.1:" + std::to_string(FreePort()) + "/gone";
  std::string output;
  EXPECT_EQ(RunChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10",
                      "--interface", client, "-x",
                      "http://127.0.0.1:" + std::to_string(wwwPort_), target},
                     &output),
            0)
      << output;
  // The session has left its machine once the reading console has its end.
  auto ended = owner.WaitFor(76, &client, nullptr, 15000);
  ASSERT_TRUE(ended) << output;
  const std::string id = ended->message.text2;

  auto message = watcher.WaitFor(91, nullptr, nullptr, 60000);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message.text3.size(), big.size());
  ASSERT_TRUE(watcher.WaitFor(76, &client, &id, 15000));
  // What came before the end: the start, then the changes, each with the session's record as
  // it was when it was sent; the one that named the request carries it.
  std::vector<console_client::Notice> before;
  for (const console_client::Notice& notice : watcher.notices()) {
    const uint16_t code = notice.message.code;
    if ((code == 74 || code == 75) && notice.message.text1 == client && notice.message.text2 == id)
      before.push_back(notice);
  }
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front().message.code, 74);
  bool named = false;
  for (size_t k = 0; k < before.size(); ++k) {
    const console_client::Notice& notice = before[k];
    if (k > 0) {
      EXPECT_EQ(notice.message.code, 75);
    }
    ASSERT_EQ(notice.objects.size(), 1u);
    console_client::Fields record(notice.objects[0]);
    EXPECT_EQ(std::to_string(record.U32()), id);
    record.U32();  // its start
    record.U32();  // its type
    const std::string description = record.Text();
    record.Text();  // its application
    EXPECT_TRUE(record.AtEnd());
    if (description == target) named = true;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(owner.Request({140}).last, 3);
  EXPECT_EQ(WaitForEngineEnd(), 0);
}

// A console service that its owner bound to 127.0.0.1 stays there once the Administrator has
// a password: only a loopback binding that the engine imposed is lifted.
TEST_F(ConsoleEndToEndTest, OwnersLoopbackBindingStaysAfterThePasswordIsSet) {
  const std::string service = kProduct + "\\Services\\" + kConsoleService;
  ASSERT_TRUE(RegSetDwordValue(service, "BindingOption", 1));
  ASSERT_TRUE(RegSetTextValue(service, "SpecificBinding", "127.0.0.1"));
  StartEngine();
  Console console;
  ASSERT_EQ(LogIn(console, "Administrator", ""), 120);
  ASSERT_EQ(console.Request({120, "Administrator", "", "s3cret"}).last, 3);
  ASSERT_TRUE(console.WaitFor(5));
  EXPECT_FALSE(Reachable("127.0.0.2", consolePort_));
  EXPECT_TRUE(Reachable("127.0.0.1", consolePort_));
  EXPECT_EQ(console.Request({12}).last, 3);
  EXPECT_EQ(RegDwordValue(service, "BindingOption"), 1u);
  EXPECT_EQ(RegTextValue(service, "SpecificBinding"), "127.0.0.1");
  EXPECT_EQ(console.Request({140}).last, 3);
  EXPECT_EQ(WaitForEngineEnd(), 0);
}

}  // namespace
