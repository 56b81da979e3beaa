// korvane-console end to end: the built program, run as a child process, against the real
// korvane-engine in a fresh home inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/loopback.h"
#include "net/secure_peer.h"
#include "support/child_process.h"
#include "support/console_engine_settings.h"
#include "support/engine_process.h"
#include "support/private_network.h"
#include "support/test_home.h"

namespace {

using nlohmann::json;

const std::string kConsoleImage = KORVANE_BUILD_DIR "/korvane-console";
const std::string kOwnerPassword = "s3cret";
// Another machine of the network, as the engine sees it.
const std::string kBrowser = "127.0.0.3";

uint16_t FreePort() { return FreeConsoleTestPort(); }

// What one run of korvane-console gave.
struct ConsoleRun {
  int status = -2;
  std::string output;  // its standard output and error
};

// The environment of a run: the password variable set (or not, when password is null).
std::vector<std::string> ConsoleEnvironment(const char* password) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
  if (password != nullptr) environment.push_back(std::string("KORVANE_CONSOLE_PASSWORD=") + password);
  return environment;
}

// An origin that answers a GET with a long body it never finishes, until the client goes.
class SlowOrigin {
 public:
  SlowOrigin() {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] {
      const int fd = AcceptWithin(listener_, 20000);
      if (fd < 0) return;
      std::string request;
      char data[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (!WaitReadable(fd, 10000)) break;
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n <= 0) break;
        request.append(data, static_cast<size_t>(n));
      }
      const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100000000\r\n\r\n";
      SendAll(fd, head.data(), head.size());
      const std::string some(4096, 'x');
      SendAll(fd, some.data(), some.size());
      // Held until the far side closes (or the test's patience ends).
      while (!stop_ && WaitReadable(fd, 200) == false) {
      }
      ::close(fd);
    });
  }
  ~SlowOrigin() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  unsigned port() const { return port_; }

 private:
  static bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  unsigned port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ConsoleCommandLineTest : public ConsoleEngineTest {
 protected:
  void SetUp() override {
    ConsoleEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("owner.pw", kOwnerPassword + "\n");
    StartEngine();
  }
  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(home_.File(name)) << text;
  }

  // korvane-console with the arguments after -e, as the user with the password (the variable
  // unset when null).
  ConsoleRun Console(const std::vector<std::string>& args, const char* password = kOwnerPassword.c_str(),
              const std::string& user = "Administrator") {
    std::vector<std::string> argv = {kConsoleImage, "-e",
                                     "127.0.0.1:" + std::to_string(consolePort_), "-u", user};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> environment = ConsoleEnvironment(password);
    ChildProcess child = StartChild(argv, &environment);
    ConsoleRun run;
    if (child.pid < 0) return run;
    run.status = FinishChild(&child, &run.output, 60000);
    return run;
  }
  // The --json answer of a run that must succeed.
  json ConsoleJson(const std::vector<std::string>& args) {
    std::vector<std::string> withJson = {"--json"};
    withJson.insert(withJson.end(), args.begin(), args.end());
    const ConsoleRun run = Console(withJson);
    EXPECT_EQ(run.status, 0) << run.output;
    json answer = json::parse(run.output, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << run.output;
    return answer;
  }
  // The first login's forced change to kOwnerPassword.
  void ChangeOwnerPassword() {
    const ConsoleRun run = Console({"--new-password-file", home_.File("owner.pw"), "info"}, "");
    ASSERT_EQ(run.status, 0) << run.output;
  }
  // A run that must be refused (exit 1), with the reason it must give.
  struct Refusal {
    std::vector<std::string> args;
    std::string reason;
  };
  void ExpectRefused(const std::vector<Refusal>& cases, const char* password = kOwnerPassword.c_str(),
                     const std::string& user = "Administrator") {
    for (const Refusal& c : cases) {
      const ConsoleRun run = Console(c.args, password, user);
      EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.args) << "\n" << run.output;
      EXPECT_NE(run.output.find(c.reason), std::string::npos)
          << ::testing::PrintToString(c.args) << "\n" << run.output;
    }
  }
  // The name of the WWW proxy, the CWWWService on wwwPort_.
  std::string ProxyName() {
    const json list = ConsoleJson({"services", "list"});
    for (const json& service : list["services"]) {
      if (service["ServiceType"] == "CWWWService" && service["PortNumber"] == wwwPort_)
        return service["Name"];
    }
    ADD_FAILURE() << "no WWW proxy on port " << wwwPort_;
    return "";
  }

};

// A program started with its standard output on a pipe the test reads as it comes, standard
// error to /dev/null.
struct WatchingConsole {
  ChildProcess child;
  std::string output;

  // Reads what came until `done` holds for it or the seconds pass.
  template <typename Predicate>
  bool ReadUntil(Predicate done, int seconds) {
    return WaitUntil(
        [&] {
          pollfd p{child.output, POLLIN, 0};
          while (::poll(&p, 1, 0) > 0) {
            char data[4096];
            const ssize_t n = ::read(child.output, data, sizeof data);
            if (n <= 0) break;
            output.append(data, static_cast<size_t>(n));
          }
          return done(output);
        },
        seconds * 1000);
  }
};

WatchingConsole StartWatching(const std::vector<std::string>& argv, const char* password) {
  WatchingConsole watching;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return watching;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> environment = ConsoleEnvironment(password);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  watching.child.pid = SpawnProgram(argv, &actions, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  watching.child.output = fds[0];
  return watching;
}

// korvane-console as a person starts it on a terminal of the test's own: the terminal is its
// standard input and controlling terminal, its standard output a pipe that the test reads, its
// standard error the file `errors`. `terminal` is the terminal's far side: what the person sees
// and types.
WatchingConsole StartOnTerminal(const std::vector<std::string>& argv, const std::string& errors,
                                int& terminal) {
  WatchingConsole watching;
  terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return watching;
  const std::string near = ::ptsname(terminal);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return watching;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // the terminal opened becomes its own
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, near.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> environment = ConsoleEnvironment(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (::posix_spawn(&watching.child.pid, args[0], &actions, &attributes, args.data(),
                    envp.data()) != 0)
    watching.child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  watching.child.output = fds[0];
  return watching;
}

// What the terminal shows until `text` appears or the seconds pass.
std::string ReadTerminalUntil(int terminal, const std::string& text, int seconds) {
  std::string shown;
  WaitUntil(
      [&] {
        pollfd p{terminal, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
          char data[512];
          const ssize_t n = ::read(terminal, data, sizeof data);
          if (n <= 0) break;
          shown.append(data, static_cast<size_t>(n));
        }
        return shown.find(text) != std::string::npos;
      },
      seconds * 1000);
  return shown;
}

// A new home: the first login with the empty password must change it, and only then answers;
// the old password is refused afterwards, a wrong one and an engine that is not there exit 3.
TEST_F(ConsoleCommandLineTest, FirstLoginIsForcedThroughThePasswordChange) {
  ConsoleRun run = Console({"info"}, "");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("asks for a new password for Administrator"), std::string::npos)
      << run.output;

  run = Console({"--new-password-file", home_.File("owner.pw"), "info"}, "");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Korvane 3.0"), std::string::npos) << run.output;

  const json info = ConsoleJson({"info"});
  EXPECT_EQ(info["ProductText"], "Korvane 3.0");
  run = Console({"--password-file", home_.File("owner.pw"), "info"}, nullptr);
  EXPECT_EQ(run.status, 0) << run.output;

  run = Console({"info"}, "");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("cannot"), std::string::npos) << run.output;
  run = Console({"info"}, "wrong");
  EXPECT_EQ(run.status, 3) << run.output;
  // What happened first, then the engine's verdict in words (not as a code), then what to do.
  const std::string engine = "the engine at 127.0.0.1:" + std::to_string(consolePort_);
  EXPECT_EQ(run.output.find("korvane-console: cannot log in to " + engine +
                            " as Administrator: the password is wrong "
                            "(\"User Administrator failed password\"). Give the right one with "
                            "--password-file, KORVANE_CONSOLE_PASSWORD or at the prompt"),
            0u)
      << run.output;
  run = Console({"info"}, kOwnerPassword.c_str(), "nobody");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_EQ(run.output.find("korvane-console: cannot log in to " + engine +
                            " as nobody: the engine has no such user (\"No such user\"). Give "
                            "one of its users with -u USER"),
            0u)
      << run.output;

  const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
  std::string output;
  EXPECT_EQ(RunChild({kConsoleImage, "-e", nowhere, "info"}, &output), 3) << output;
  EXPECT_EQ(output.find("korvane-console: cannot reach the engine at " + nowhere + ": "), 0u)
      << output;
  EXPECT_NE(output.find("Is it running, with its console service on that port"),
            std::string::npos)
      << output;
}

// Each family: a change made is read back; after commit and a restart the changes are still
// there where the engine keeps them.
TEST_F(ConsoleCommandLineTest, ChangesRoundTripAndSurviveCommitAndRestart) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  const std::string proxy = ProxyName();
  const std::string newPort = std::to_string(FreePort());

  struct Step {
    std::vector<std::string> args;
  };
  const Step kChanges[] = {
      {{"users", "add", "alice", "RealName=Alice Example", "Description=first"}},
      {{"users", "set", "alice", "Description=changed by console", "AccountEnabled=no"}},
      {{"groups", "add", "staff", "Description=the staff"}},
      {{"services", "set", proxy, "PortNumber=" + newPort, "Description=Proxy door"}},
      {{"rights", "set", "UserAdd", "Description=Who adds users"}},
      {{"advanced", "set", "EnableDebugLogging=1"}},
      {{"assumptions", "set", "00-11-22-33-44-55=alice"}},
      {{"cache", "set", "DaysBeforeCheckVolatile=3"}},
      {{"history", "set", "MaxDays=9"}},
      {{"schedule", "set", "LogOptions=15"}},
      {{"dialer", "set", "TimerInterval=3"}},
  };
  for (const Step& step : kChanges) {
    const ConsoleRun run = Console(step.args);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(step.args) << "\n" << run.output;
  }

  // Read back: every family's show, as JSON and as a person's text.
  auto readBack = [&] {
    json alice = ConsoleJson({"users", "show", "alice"});
    EXPECT_EQ(alice["RealName"], "Alice Example");
    EXPECT_EQ(alice["Description"], "changed by console");
    EXPECT_EQ(alice["AccountEnabled"], 0);
    EXPECT_FALSE(alice.contains("Password"));
    bool listed = false;
    const json users = ConsoleJson({"users", "list"});
    for (const json& user : users["users"]) listed |= user["Name"] == "alice";
    EXPECT_TRUE(listed);
    EXPECT_EQ(ConsoleJson({"groups", "show", "staff"})["Description"], "the staff");
    json service = ConsoleJson({"services", "show", proxy});
    EXPECT_EQ(service["PortNumber"], std::stoul(newPort));
    EXPECT_EQ(service["Description"], "Proxy door");
    EXPECT_EQ(ConsoleJson({"rights", "show", "UserAdd"})["Description"], "Who adds users");
    EXPECT_EQ(ConsoleJson({"rights", "show"})["UserAdd"]["Description"], "Who adds users");
    EXPECT_EQ(ConsoleJson({"advanced", "show"})["EnableDebugLogging"], 1);
    EXPECT_EQ(ConsoleJson({"assumptions", "show"})["00-11-22-33-44-55"], "alice");
    EXPECT_EQ(ConsoleJson({"cache", "show"})["DaysBeforeCheckVolatile"], 3);
    EXPECT_EQ(ConsoleJson({"history", "show"})["MaxDays"], 9);
    EXPECT_EQ(ConsoleJson({"schedule", "show"})["LogOptions"], 15);
    EXPECT_EQ(ConsoleJson({"dialer", "show"})["TimerInterval"], 3);
    const ConsoleRun table = Console({"services", "list"});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.output.find("Run state"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find(newPort), std::string::npos) << table.output;
  };
  readBack();
  // Every family answers its show as one JSON object.
  for (const char* family : {"cache", "schedule", "history", "dialer", "locations"}) {
    const ConsoleRun run = Console({"--json", family, "show"});
    EXPECT_EQ(run.status, 0) << family << "\n" << run.output;
    EXPECT_TRUE(json::parse(run.output, nullptr, false).is_object()) << family << run.output;
  }

  EXPECT_EQ(Console({"commit"}).status, 0);
  const ConsoleRun stop = Console({"shutdown", "--yes"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  std::string engineOutput;
  EXPECT_EQ(FinishChild(&engine_, &engineOutput, 30000), 0);
  engine_.pid = -1;
  StartEngine();
  if (HasFatalFailure()) return;
  readBack();

  const ConsoleRun removed = Console({"users", "delete", "alice"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  const ConsoleRun gone = Console({"users", "show", "alice"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.output.find("no user alice"), std::string::npos) << gone.output;
}

// `password` changes the logged-in user's own password (asked twice, or from a file) and, with
// the UserAdd right, another user's; the old one no longer logs in.
TEST_F(ConsoleCommandLineTest, PasswordChangesOwnAndAnotherUsersPassword) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  WriteFile("bob.pw", "bobs-pw\n");
  WriteFile("bob2.pw", "bobs-new-pw\n");
  WriteFile("owner2.pw", "another-s3cret\n");
  ConsoleRun run = Console({"--new-password-file", home_.File("bob.pw"), "users", "add", "bob",
                            "--password"});
  ASSERT_EQ(run.status, 0) << run.output;
  run = Console({"--new-password-file", home_.File("bob2.pw"), "password", "bob"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Console({"info"}, "bobs-pw", "bob").status, 3);
  EXPECT_EQ(Console({"info"}, "bobs-new-pw", "bob").status, 0);

  run = Console({"--new-password-file", home_.File("owner2.pw"), "password"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Changed the password of Administrator."), std::string::npos)
      << run.output;
  EXPECT_EQ(Console({"info"}).status, 3);
  EXPECT_EQ(Console({"info"}, "another-s3cret").status, 0);
  // Without a terminal or a file there is nothing to change it to.
  run = Console({"password"}, "another-s3cret");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("--new-password-file"), std::string::npos) << run.output;
}

// With --json every command that changes something answers one JSON object and nothing else,
// on the standard output and the standard error alike.
TEST_F(ConsoleCommandLineTest, EveryChangeAnswersOneJsonObjectWithJson) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  const std::string port = std::to_string(FreePort());
  const std::vector<std::vector<std::string>> kCommands = {
      {"users", "add", "zed"},
      {"users", "set", "zed", "Description=x"},
      {"users", "delete", "zed"},
      {"groups", "add", "crew"},
      {"groups", "delete", "crew"},
      {"services", "add", "CTCPMappingService", "Door", "PortNumber=" + port},
      {"services", "stop", "Door"},
      {"services", "start", "Door"},
      {"services", "delete", "Door"},
      {"rights", "set", "Access", "Description=who may use the services"},
      {"assumptions", "set", "00-11-22-33-44-66=zed"},
      {"message", "127.0.0.1", "hello"},
      {"cache", "purge"},
      {"cache", "rebuild"},
      {"commit"},
      {"reload"},
  };
  for (const std::vector<std::string>& command : kCommands) {
    SCOPED_TRACE(::testing::PrintToString(command));
    EXPECT_EQ(ConsoleJson(command), json({{"done", true}}));
  }
}

// `watch` shows a WWW request through the proxy from another machine start and end, and a
// console message, one JSON object per line; it ends with status 0 when interrupted.
TEST_F(ConsoleCommandLineTest, WatchShowsARequestThroughTheProxyStartAndEnd) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  WatchingConsole watching = StartWatching(
      {kConsoleImage, "-e", "127.0.0.1:" + std::to_string(consolePort_), "--json", "watch"},
      kOwnerPassword.c_str());
  ASSERT_GT(watching.child.pid, 0);
  // Registered once a message to this machine shows.
  const bool registered = watching.ReadUntil(
      [&](const std::string& output) {
        if (output.find("\"event\":\"message\"") != std::string::npos) return true;
        Console({"message", "127.0.0.1", "hello"});
        return false;
      },
      30);
  ASSERT_TRUE(registered) << watching.output;

  const std::string target = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  std::string curlOutput;
  RunChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "10", "--interface", kBrowser, "-x",
            "http://127.0.0.1:" + std::to_string(wwwPort_), target},
           &curlOutput);
  const bool both = watching.ReadUntil(
      [&](const std::string& output) {
        return output.find("\"event\":\"session ended\",\"text1\":\"" + kBrowser) !=
               std::string::npos;
      },
      30);
  EXPECT_TRUE(both) << watching.output;
  EXPECT_NE(watching.output.find("\"event\":\"session started\",\"text1\":\"" + kBrowser),
            std::string::npos)
      << watching.output;

  ::kill(watching.child.pid, SIGTERM);
  std::string rest;
  EXPECT_EQ(FinishChild(&watching.child, &rest, 20000), 0);
  watching.output += rest;
  std::istringstream lines(watching.output);
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object() && event.contains("code")) << line;
    // When it came, in UTC: "2026-12-17T23:15:02Z".
    const std::string time = event.value("time", "");
    EXPECT_TRUE(time.size() == 20 && time[10] == 'T' && time.back() == 'Z') << line;
  }
}

// On a terminal the password is asked there, without echo, and never reaches the standard
// output: `watch --json` writes JSON lines only, whatever the standard error is.
TEST_F(ConsoleCommandLineTest, ThePasswordIsAskedOnTheTerminalOutsideTheJsonLines) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  int terminal = -1;
  const std::string errors = home_.File("watch.err");
  WatchingConsole watching = StartOnTerminal(
      {kConsoleImage, "-e", "127.0.0.1:" + std::to_string(consolePort_), "--json", "watch"},
      errors, terminal);
  ASSERT_GT(watching.child.pid, 0);
  const std::string prompt = "Password for Administrator: ";
  std::string shown = ReadTerminalUntil(terminal, prompt, 30);
  ASSERT_NE(shown.find(prompt), std::string::npos) << shown;
  const std::string typed = kOwnerPassword + "\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(watching.ReadUntil(
      [](const std::string& output) { return output.find("\"logged in\"") != std::string::npos; },
      30))
      << watching.output;
  shown += ReadTerminalUntil(terminal, "\n", 5);
  EXPECT_EQ(shown.find(kOwnerPassword), std::string::npos) << shown;

  ::kill(watching.child.pid, SIGTERM);
  std::string rest;
  EXPECT_EQ(FinishChild(&watching.child, &rest, 20000), 0);
  ::close(terminal);
  watching.output += rest;
  std::istringstream lines(watching.output);
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object() && event.contains("code")) << line;
  }
  std::ifstream errorFile(errors);
  const std::string errorText((std::istreambuf_iterator<char>(errorFile)),
                              std::istreambuf_iterator<char>());
  EXPECT_EQ(errorText.find("Password"), std::string::npos) << errorText;
}

// `end-session` cuts a download that a slow origin holds open.
TEST_F(ConsoleCommandLineTest, EndSessionCutsAHeldDownload) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  SlowOrigin origin;
  ChildProcess curl = StartChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "60",
                                  "--interface", kBrowser, "-x",
                                  "http://127.0.0.1:" + std::to_string(wwwPort_),
                                  "http://127.0.0.1:" + std::to_string(origin.port()) + "/big"});
  ASSERT_GT(curl.pid, 0);
  std::string id;
  const bool listed = WaitUntil(
      [&] {
        const json activity = ConsoleJson({"activity"});
        for (const json& machine : activity["machines"]) {
          if (machine["address"] == kBrowser && !machine["sessions"].empty()) {
            id = std::to_string(machine["sessions"][0]["id"].get<unsigned>());
            return true;
          }
        }
        return false;
      },
      30000);
  ASSERT_TRUE(listed);
  const ConsoleRun activity = Console({"activity"});
  EXPECT_NE(activity.output.find(kBrowser), std::string::npos) << activity.output;

  const ConsoleRun ended = Console({"end-session", kBrowser, id});
  EXPECT_EQ(ended.status, 0) << ended.output;
  std::string curlOutput;
  const int curlStatus = FinishChild(&curl, &curlOutput, 30000);
  EXPECT_NE(curlStatus, -1) << "curl was still downloading";
  EXPECT_NE(curlStatus, 0);
}

// A plain user's refusals exit 1 with the right that the request needs.
TEST_F(ConsoleCommandLineTest, APlainUsersRefusalsSayWhichRightIsNeeded) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  WriteFile("bob.pw", "bobs-pw\n");
  ConsoleRun run = Console({"--new-password-file", home_.File("bob.pw"), "users", "add", "bob",
                     "--password"});
  ASSERT_EQ(run.status, 0) << run.output;

  ExpectRefused({
      {{"users", "add", "carol"}, "user bob may not add user carol: it needs the UserAdd right"},
      {{"users", "list"}, "user bob may not read the accounts: it needs the UserAdd right"},
      {{"services", "list"}, "user bob may not read the services: it needs the ServiceAdd right"},
      {{"rights", "set", "Shutdown", "Description=x"}, "it needs the PolicyEdit right"},
      {{"shutdown", "--yes"}, "user bob may not stop the engine: it needs the Shutdown right"},
      {{"cache", "purge"}, "it needs the CacheManagement right"},
      {{"end-machine", kBrowser}, "it needs the ActivityControl right"},
      {{"activity"}, "user bob may not list the activity: it needs the ActivityMonitor right"},
      {{"watch"}, "user bob may not watch the activity: it needs the ActivityMonitor right"},
  }, "bobs-pw", "bob");
  // The engine is still there.
  EXPECT_EQ(Console({"info"}).status, 0);
}

// A name the engine does not know would be answered done with nothing done: each such request
// exits 1 and names what is missing. A service that does not start is no success either.
TEST_F(ConsoleCommandLineTest, UnknownNamesAndFailedStartsExit1WithTheirReason) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  unsigned takenPort = 0;
  const int taken = ListenOnLoopback(takenPort);
  ASSERT_GE(taken, 0);
  const std::string mapping = "Door";
  ConsoleRun run = Console({"services", "add", "CTCPMappingService", mapping,
                            "PortNumber=" + std::to_string(takenPort)});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("added service Door, but it did not start: it is partly started"),
            std::string::npos)
      << run.output;

  ExpectRefused({
      {{"dialer", "dial", "Nowhere"}, "no dial-up profile Nowhere"},
      {{"dialer", "hangup", "Nowhere"}, "no dial-up profile Nowhere"},
      {{"schedule", "run", "77"}, "no schedule event 77"},
      {{"end-session", "127.0.0.1", "99999"}, "no session 99999 on 127.0.0.1"},
      {{"end-machine", "10.9.9.9"}, "no machine 10.9.9.9"},
      {{"message", "10.9.9.9", "hello"}, "no machine 10.9.9.9"},
      {{"services", "start", "Nope"}, "no service Nope"},
      {{"services", "stop", "Nope"}, "no service Nope"},
      {{"services", "start", mapping}, "service Door did not start: it is partly started"},
  });
  ::close(taken);
  run = Console({"services", "stop", mapping});
  EXPECT_EQ(run.status, 0) << run.output;
  run = Console({"services", "start", mapping});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Started service Door."), std::string::npos) << run.output;
  EXPECT_EQ(ConsoleJson({"services", "show", mapping})["PortNumber"], takenPort);
  EXPECT_EQ(Console({"services", "delete", mapping}).status, 0);
}

// A right in words, from the engine's own rights and accounts; the history report finds the
// engine's table from its settings and counts the console's own sessions in it.
TEST_F(ConsoleCommandLineTest, RightsInWordsAndTheEnginesHistory) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  const ConsoleRun run = Console({"rights", "explain", "ActivityMonitor"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "Members of the group Administrators may monitor activity on this server.\n");
  const json access = ConsoleJson({"rights", "explain", "Access"});
  EXPECT_EQ(access["Sentences"], json::array({"Everyone may use the services."})) << access;

  json figures;
  const bool counted = WaitUntil(
      [&] {
        figures = ConsoleJson({"history", "report"});
        for (const json& service : figures["Services"])
          if (service["Type"] == 1 && service["Service"] == "Remote control") return true;
        return false;
      },
      20000);
  EXPECT_TRUE(counted) << figures;
}

// The calendar of the engine's scheduled events (a new engine has none) for the days asked.
TEST_F(ConsoleCommandLineTest, ScheduleCalendarOfTheEnginesEvents) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  const json calendar =
      ConsoleJson({"schedule", "calendar", "--from", "2026-12-14", "--days", "2"});
  EXPECT_EQ(calendar, json::parse(R"({"From": "2026-12-14 00:00", "To": "2026-12-16 00:00",
                                      "Runs": [], "Truncated": false})"));
  ConsoleRun run = Console({"schedule", "calendar", "--from", "2026-02-30"});
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("bad date \"2026-02-30\""), std::string::npos) << run.output;
  run = Console({"schedule", "calendar", "--days", "43"});
  EXPECT_EQ(run.status, 2) << run.output;
}

// A list with nothing in it says so in words, where headings over nothing would look broken;
// --json keeps its empty lists.
TEST_F(ConsoleCommandLineTest, EmptyListsSayThereIsNone) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } kCases[] = {
      {{"schedule", "calendar", "--from", "2026-12-14", "--days", "2"},
       "No scheduled event runs from 2026-12-14 00:00 to 2026-12-16 00:00.\n"},
      {{"assumptions", "show"}, "No DHCP assumptions.\n"},
      {{"locations", "show"}, "No locations: no address is assumed to be a user.\n"},
      {{"history", "report", "--from", "2020-01-01", "--to", "2020-01-01"},
       "History 2020-01-01 to 2020-01-01: 0 sessions, 0 bytes in, 0 bytes out, 0 users\n"
       "\n"
       "Date        Sessions  Bytes in  Bytes out\n"
       "2020-01-01  0         0         0\n"
       "\n"
       "No user has records in the period.\n"
       "\n"
       "No service has records in the period.\n"
       "\n"
       "No server has records in the period.\n"},
  };
  for (const auto& c : kCases) {
    const ConsoleRun run = Console(c.args);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.args) << "\n" << run.output;
    EXPECT_EQ(run.output, c.expected) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(ConsoleJson({"assumptions", "show"}), json::object());
  EXPECT_EQ(ConsoleJson({"history", "report", "--from", "2020-01-01", "--to", "2020-01-01"})["Servers"],
            json::array());
}

// Adding an account under a name that a user or a group has already (in any case) is refused
// and leaves the account as it was: the engine would put the new one in its place.
TEST_F(ConsoleCommandLineTest, AddingATakenAccountNameIsRefusedAndLosesNothing) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Console({"users", "add", "alice", "Description=first"}).status, 0);
  ASSERT_EQ(Console({"groups", "add", "staff", "Description=the staff"}).status, 0);
  ExpectRefused({
      {{"users", "add", "alice"}, "there is a user alice already: change it with \"users set\""},
      {{"users", "add", "ALICE", "Description=second"}, "there is a user alice already"},
      {{"groups", "add", "Alice"},
       "there is a user alice already: a user and a group cannot share a name"},
      {{"groups", "add", "staff"}, "there is a group staff already: change it with \"groups set\""},
      {{"users", "add", "staff"}, "there is a group staff already"},
      {{"groups", "add", "users"}, "there is a group Users already"},
  });
  EXPECT_EQ(ConsoleJson({"users", "show", "alice"})["Description"], "first");
  EXPECT_EQ(ConsoleJson({"groups", "show", "staff"})["Description"], "the staff");
  const json members = ConsoleJson({"groups", "show", "Users"})["Members"];
  EXPECT_TRUE(members.contains("Administrator") && members.contains("Guest")) << members;
  const json users = ConsoleJson({"users", "list"});
  for (const json& user : users["users"]) EXPECT_NE(user["Name"], "staff");
}

// Bad usage exits 2 and says what is wrong, before anything reaches an engine (or, for a key
// the object does not have, before anything is changed).
TEST_F(ConsoleCommandLineTest, BadUsageExits2) {
  ChangeOwnerPassword();
  if (HasFatalFailure()) return;
  WriteFile("bad.json", "[1, 2]");
  WriteFile("rename.json", R"({"Name": "Boss"})");
  const std::string proxy = ProxyName();
  const struct {
    std::vector<std::string> args;
    const char* why;
  } kCases[] = {
      {{}, "A subcommand is required"},
      {{"frobnicate"}, "subcommand"},
      {{"users"}, "A subcommand is required"},
      {{"users", "show"}, "NAME is required"},
      {{"services", "set", "x"}, "nothing to set"},
      {{"shutdown"}, "give --yes"},
      {{"end-session", "127.0.0.1", "seven"}, "bad session id"},
      {{"end-session", "127.0.0.1", "4294967296"},
       "bad session id \"4294967296\": a number 0 to 4294967295"},
      {{"rights", "show", "Fly"}, "no right Fly"},
      {{"services", "add", "CNoSuchService", "x"}, "no service class CNoSuchService"},
      {{"users", "set", "Administrator", "Frist=1"}, "Frist"},
      {{"users", "set", "Administrator", "AccountEnabled=maybe"}, "bad value for \"AccountEnabled\""},
      {{"users", "set", "Administrator", "Password=x"}, "a password is not a setting"},
      {{"advanced", "set", "--from", home_.File("bad.json")}, "does not hold one JSON object"},
      {{"advanced", "set", "--from", home_.File("missing.json")}, "Cannot read"},
      {{"cache", "remove", ""}, "give the URL to remove"},
      {{"users", "add", ""}, "account name \"\" is empty"},
      {{"groups", "add", ".crew"}, "begins with \".\""},
      // The engine keeps what names the object, whatever the change says.
      {{"users", "set", "Administrator", "Name=Boss"}, "a user's name cannot be changed"},
      {{"groups", "set", "Users", "--from", home_.File("rename.json")},
       "a group's name cannot be changed"},
      {{"services", "set", proxy, "Name=Door"}, "a service's name cannot be changed"},
      {{"rights", "set", "Access", "RightType=3"}, "\"RightType\" says which right this is"},
  };
  for (const auto& c : kCases) {
    const ConsoleRun run = Console(c.args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args) << "\n" << run.output;
    EXPECT_NE(run.output.find(c.why), std::string::npos)
        << ::testing::PrintToString(c.args) << "\n" << run.output;
  }
  EXPECT_EQ(ConsoleJson({"rights", "show", "Access"})["RightType"], 0);
  EXPECT_EQ(ConsoleJson({"groups", "show", "Users"})["Name"], "Users");
  // An engine address that is none: the engine's address, and what the run must say.
  const std::vector<std::pair<std::string, std::string>> kAddresses = {
      {"127.0.0.1:70000", "bad engine port \"70000\""},
      {"::1", "\"::1\" is an IPv6 address: give the engine's IPv4 address or name"},
      {"[::1]:808", "\"[::1]:808\" is an IPv6 address"},
  };
  for (const auto& [engine, why] : kAddresses) {
    std::string output;
    EXPECT_EQ(RunChild({kConsoleImage, "-e", engine, "info"}, &output), 2) << output;
    EXPECT_NE(output.find(why), std::string::npos) << output;
  }
}

}  // namespace
