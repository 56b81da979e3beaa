// The program's command line and its life as a service, driven through the real korvane-engine
// in a fresh home.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/network_services_seed.h"
#include "support/private_network.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

const std::string kEngine = KORVANE_BUILD_DIR "/korvane-engine";
const std::string kScm = KORVANE_BUILD_DIR "/korvane-scm";
const std::string kUsage =
    "Invalid parameter - valid parameters are (case sensitive)\n"
    "-i\tInstall service\n"
    "-u\tUninstall service\n"
    "-start\tStart service\n"
    "-stop\tStop service\n"
    "-clean\tStop service, uninstall, and remove registry entries\n"
    "-v\tQuery service version number\n";
const std::string kNotInstalled = "Pelmor Korvane Engine is not installed\n";
const std::string kVersionNotInstalled = "Korvane 3.0\nThe service is not installed\n";

// Every switch but -i on a home where nothing is installed: a query succeeds (0), a switch
// that cannot act fails (1), and one that is none is misused (2).
struct SwitchCase {
  const char* arg;
  std::string output;
  int code;
};
const SwitchCase kNotInstalledSwitches[] = {
    {"-v", kVersionNotInstalled, 0},
    {"-V", kVersionNotInstalled, 0},
    {"/v", kUsage, 2},
    {"v", kUsage, 2},
    {"-version", kUsage, 2},
    {"-u", kNotInstalled, 1},
    {"-START", kNotInstalled, 1},
    {"-stop", kNotInstalled, 1},
    {"-Clean", kNotInstalled, 1},
};

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

constexpr char kRecord[] = "SYSTEM\\CurrentControlSet\\Services\\KorvaneEngine";

// The event log of one orderly stop of the engine: these lines, each once, in this order.
void ExpectOneOrderlyStop(const std::string& log, const std::string& what) {
  const char* const kLines[] = {
      " Information 8 Stop command received from Service Control Manager - stopping Engine.\n",
      " Information 6 The service has been stopped.\n",
      " Information 8 Engine stopped.\n",
  };
  size_t previous = 0;
  for (const char* line : kLines) {
    const size_t at = log.find(line);
    EXPECT_EQ(Count(log, line), 1u) << what << ": " << line << log;
    EXPECT_TRUE(at != std::string::npos && at >= previous) << what << ": " << line << log;
    if (at != std::string::npos) previous = at;
  }
}

class ProgramEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A whole engine runs its DHCP, ZNP and DNS services: loopback is all they may reach.
    if (!network_.Entered()) GTEST_SKIP() << network_.WhyNot();
  }
  void TearDown() override {
    // A test that failed half-way must not leave an engine running.
    if (State() != SERVICE_STOPPED) {
      Engine("-stop");
      WaitUntil([&] { return State() == SERVICE_STOPPED; }, 15000);
    }
  }

  // Runs korvane-engine with one argument (none for "") and returns what it printed.
  std::string Engine(const std::string& arg, int* exitCode = nullptr) {
    std::string output;
    std::vector<std::string> argv{kEngine};
    if (!arg.empty()) argv.push_back(arg);
    int code = RunChild(argv, &output, 45000);  // -stop and -start wait up to 30 s
    if (exitCode != nullptr) *exitCode = code;
    return output;
  }

  // The service's state as the manager reports it; STOPPED without a record or a manager.
  DWORD State() {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, GENERIC_READ);
    SC_HANDLE service = OpenService(manager, "KorvaneEngine", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status;
    status.dwCurrentState = SERVICE_STOPPED;
    if (service != nullptr) {
      QueryServiceStatus(service, &status);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return status.dwCurrentState;
  }

  // Runs korvane-engine with the switch and checks what it printed and its exit status.
  void ExpectSwitch(const std::string& arg, const std::string& output, int code) {
    int exitCode = -1;
    EXPECT_EQ(Engine(arg, &exitCode), output) << arg;
    EXPECT_EQ(exitCode, code) << arg;
  }

  std::string EventLog() const { return ReadWholeFile(home_.File("eventlog.txt")); }

  // Installs the engine with its network services off and its console service on a free
  // loopback port, which it returns: the listener that shows the engine runs.
  unsigned InstallWithConsoleListener() {
    SeedNetworkServicesDisabled();
    const unsigned port = FreeLoopbackPort();
    const std::string console =
        "SOFTWARE\\Pelmor Software\\Korvane\\Services\\Remote Control Service";
    EXPECT_TRUE(RegSetTextValue(console, "ServiceType", "CRemoteControlService"));
    EXPECT_TRUE(RegSetTextValue(console, "Name", "Remote Control Service"));
    EXPECT_TRUE(RegSetDwordValue(console, "PortNumber", port));
    ExpectSwitch("-i", "Pelmor Korvane Engine installed\n", 0);
    return port;
  }

  CPrivateNetwork network_;
  TestHome home_;
};

TEST_F(ProgramEntryTest, SwitchesOfAProgramThatIsNotInstalled) {
  for (const SwitchCase& c : kNotInstalledSwitches) ExpectSwitch(c.arg, c.output, c.code);

  // No switch, from a shell: the dispatcher fails at once and the program returns.
  const long long start = MonotonicMs();
  int code = -1;
  EXPECT_EQ(Engine("", &code), "");
  EXPECT_EQ(code, 0);
  EXPECT_LT(MonotonicMs() - start, 5000);
  const std::string log = EventLog();
  EXPECT_NE(log.find(" KorvaneEngine Information 8 Starting Engine.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("The service has been started."), std::string::npos) << log;
}

// A switch that only looks leaves a home without a store as it found it; only -i makes one.
TEST_F(ProgramEntryTest, SwitchesThatOnlyLookMakeNoStoreInAnEmptyHome) {
  const std::string empty = home_.File("empty");
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  setenv("KORVANE_HOME", empty.c_str(), 1);
  for (const SwitchCase& c : kNotInstalledSwitches) {
    ExpectSwitch(c.arg, c.output, c.code);
    EXPECT_TRUE(std::filesystem::is_empty(empty)) << c.arg;
  }
  ExpectSwitch("-i", "Pelmor Korvane Engine installed\n", 0);
  EXPECT_TRUE(std::filesystem::exists(empty + "/registry.db"));
  setenv("KORVANE_HOME", home_.path().c_str(), 1);
}

TEST_F(ProgramEntryTest, HomeThatCannotBeEnteredIsReportedWithItsNameAsItIs) {
  // A file, not a folder, whose name would wreck any format it was used as.
  const std::string bogus = home_.File("home-%s%n%x");
  std::ofstream(bogus) << "not a folder\n";
  setenv("KORVANE_HOME", bogus.c_str(), 1);
  std::string output = Engine("-v");
  setenv("KORVANE_HOME", home_.path().c_str(), 1);
  EXPECT_EQ(output, "Could not change to Korvane home directory (" + bogus +
                        ")\nKorvane 3.0\nThe service is not installed\n");
}

TEST_F(ProgramEntryTest, OlderBetaServiceIsStoppedAndRemoved) {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE beta =
      CreateService(manager, "Pelmor Korvane Engine", nullptr, SERVICE_ALL_ACCESS,
                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                    "/opt/beta/engine", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(beta, nullptr);
  CloseServiceHandle(beta);
  CloseServiceHandle(manager);

  EXPECT_EQ(Engine("-v"),
            "Removed previous beta version\nKorvane 3.0\nThe service is not installed\n");
  EXPECT_FALSE(RegKeyPresent("SYSTEM\\CurrentControlSet\\Services\\Pelmor Korvane Engine"));
  const std::string log = EventLog();
  EXPECT_NE(log.find(" Warning 8 Stopped previous beta version.\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Warning 8 Removed previous beta version.\n"), std::string::npos) << log;
}

// One whole life of the service: install, start detached, a second copy refused, stop, remove.
TEST_F(ProgramEntryTest, InstalledServiceStartsRefusesASecondCopyStopsAndIsRemoved) {
  SeedNetworkServicesDisabled();
  const std::string engine = RealPath(kEngine);
  ExpectSwitch("-i", "Pelmor Korvane Engine installed\n", 0);
  ExpectSwitch("-I", "Pelmor Korvane Engine is already installed\n", 1);
  ExpectSwitch("-v", "Korvane 3.0\nThe service is installed\n", 0);
  EXPECT_EQ(RegTextValue(kRecord, "ImagePath"), engine);
  EXPECT_EQ(RegTextValue(kRecord, "DisplayName"), "Pelmor Korvane Engine");
  EXPECT_EQ(RegDwordValue(kRecord, "Start"), SERVICE_DEMAND_START);
  const char* source = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KorvaneEngine";
  EXPECT_EQ(RegTextValue(source, "EventMessageFile"), engine);
  EXPECT_EQ(RegDwordValue(source, "TypesSupported"), 7u);
  EXPECT_NE(EventLog().find(" KorvaneEngine Information 0 The KorvaneEngine service was "
                            "installed successfully.\n"),
            std::string::npos);

  // Set to interact with the desktop: it runs, and is a plain service for its next start.
  ASSERT_TRUE(
      RegSetDwordValue(kRecord, "Type", SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));

  HANDLE ready = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  ASSERT_NE(ready, nullptr);
  ExpectSwitch("-start", "Pelmor Korvane Engine service started\n", 0);
  EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  CloseHandle(ready);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_EQ(RegDwordValue(kRecord, "Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_NE(EventLog().find(" Error 8 Service was set to interact with desktop - disabled - will "
                            "take effect on next start.\n"),
            std::string::npos);
  ExpectSwitch("-start", "Pelmor Korvane Engine service started\n", 0);  // running already

  // A second copy in the same home, under a manager of its own, ends at once.
  std::string output;
  EXPECT_EQ(RunChild({kScm, "run", "KorvaneEngineCopy", "--image", kEngine}, &output, 15000), 0)
      << output;
  EXPECT_NE(
      EventLog().find(" KorvaneEngine Error 8 KorvaneEngine already running - terminating.\n"),
      std::string::npos);
  EXPECT_EQ(Count(EventLog(), "Engine stopped."), 1u);
  EXPECT_EQ(State(), SERVICE_RUNNING);

  ExpectSwitch("-stop", "Pelmor Korvane Engine service stopped\n", 0);
  EXPECT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }, 15000));
  const std::string log = EventLog();
  EXPECT_NE(log.find(" Information 8 Stop command received from Service Control Manager - "
                     "stopping Engine.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Information 6 The service has been stopped.\n"), std::string::npos);
  EXPECT_EQ(Count(log, "Engine stopped."), 2u) << log;
  ExpectSwitch("-stop", "Pelmor Korvane Engine service stopped\n", 0);  // not active = stopped

  ExpectSwitch("-u",
               "Pelmor Korvane Engine removed. (You must delete the file (" + engine +
                   ") yourself.)\n",
               0);
  ExpectSwitch("-v", "Korvane 3.0\nThe service is not installed\n", 0);
  EXPECT_NE(EventLog().find(" Information 1 The KorvaneEngine service was removed successfully.\n"),
            std::string::npos);
}

// The README's run command: the engine in the foreground under the manager, without a record.
// While it runs it is this home's service to the switches of another process, and -stop from
// there stops it in order.
TEST_F(ProgramEntryTest, ForegroundRunIsTheHomesServiceAndStopsInOrderFromAnotherProcess) {
  HANDLE ready = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  ASSERT_NE(ready, nullptr);
  ChildProcess run = StartChild({kScm, "run", "KorvaneEngine", "--image", kEngine});
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(WaitForSingleObject(ready, 15000), WAIT_OBJECT_0);
  CloseHandle(ready);

  EXPECT_EQ(State(), SERVICE_RUNNING);
  ExpectSwitch("-v", "Korvane 3.0\nThe service is installed\n", 0);
  ExpectSwitch("-start", "Pelmor Korvane Engine service started\n", 0);  // running already
  ExpectSwitch("-i", "Pelmor Korvane Engine is already installed\n", 1);
  // There is no record to remove (1072: none any more), and the run goes on.
  ExpectSwitch("-u", "Could not remove Pelmor Korvane Engine. Error 1072\n", 1);
  EXPECT_FALSE(RegKeyPresent(kRecord));
  EXPECT_EQ(State(), SERVICE_RUNNING);

  ExpectSwitch("-stop", "Pelmor Korvane Engine service stopped\n", 0);
  std::string output;
  EXPECT_EQ(FinishChild(&run, &output, 20000), 0) << output;
  ExpectOneOrderlyStop(EventLog(), "-stop");
  ExpectSwitch("-v", "Korvane 3.0\nThe service is not installed\n", 0);
  ExpectSwitch("-stop", kNotInstalled, 1);
}

// SIGTERM or SIGINT to the engine, to the manager, or to both at once (as systemd signals every
// process of a unit): the same orderly stop, once, and the manager waits for it.
TEST_F(ProgramEntryTest, SignalToEitherProcessStopsTheEngineInOrder) {
  struct Case {
    const char* what;
    int signal;
    bool toManager;
    bool toEngine;
  };
  const Case cases[] = {
      {"SIGTERM to the engine", SIGTERM, false, true},
      {"SIGINT to the engine", SIGINT, false, true},
      {"SIGTERM to both", SIGTERM, true, true},
      {"SIGINT to the manager", SIGINT, true, false},
  };
  // Each case runs in a home of its own, all at once.
  struct Run {
    std::string home;
    HANDLE ready = nullptr;
    ChildProcess manager;
    pid_t engine = -1;
  };
  std::vector<Run> runs(std::size(cases));
  struct KillLeftovers {
    std::vector<Run>& runs;
    ~KillLeftovers() {
      for (Run& run : runs) {
        if (run.ready != nullptr) CloseHandle(run.ready);
        KillWithItsChildren(&run.manager);
      }
    }
  } cleanUp{runs};
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].home = home_.File("case" + std::to_string(i));
    ASSERT_EQ(mkdir(runs[i].home.c_str(), 0700), 0);
    setenv("KORVANE_HOME", runs[i].home.c_str(), 1);
    runs[i].ready = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
    runs[i].manager = StartChild({kScm, "run", "KorvaneEngine", "--image", kEngine});
  }
  setenv("KORVANE_HOME", home_.path().c_str(), 1);

  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    ASSERT_GT(run.manager.pid, 0) << cases[i].what;
    ASSERT_EQ(WaitForSingleObject(run.ready, 15000), WAIT_OBJECT_0) << cases[i].what;
    std::vector<pid_t> children = ChildrenOf(run.manager.pid);
    ASSERT_EQ(children.size(), 1u) << cases[i].what;
    run.engine = children.front();
    if (cases[i].toManager) kill(run.manager.pid, cases[i].signal);
    if (cases[i].toEngine) kill(run.engine, cases[i].signal);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    std::string output;
    EXPECT_EQ(FinishChild(&runs[i].manager, &output, 20000), 0) << cases[i].what << ": " << output;
    EXPECT_NE(kill(runs[i].engine, 0), 0) << cases[i].what;  // ended, and reaped by the manager
    ExpectOneOrderlyStop(ReadWholeFile(runs[i].home + "/eventlog.txt"), cases[i].what);
  }
}

// A restart from a script: -stop returns once the engine has stopped, so the -start that
// follows starts it again and its listener answers. -clean on a running engine also waits.
TEST_F(ProgramEntryTest, StopThenStartFromAScriptLeavesTheEngineRunning) {
  const unsigned port = InstallWithConsoleListener();
  ExpectSwitch("-start", "Pelmor Korvane Engine service started\n", 0);
  ASSERT_TRUE(WaitForLoopbackListener(port, 20000));

  ExpectSwitch("-stop", "Pelmor Korvane Engine service stopped\n", 0);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  ExpectOneOrderlyStop(EventLog(), "-stop");
  EXPECT_FALSE(WaitForLoopbackListener(port, 0));
  ExpectSwitch("-start", "Pelmor Korvane Engine service started\n", 0);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_TRUE(WaitForLoopbackListener(port, 20000));
  EXPECT_EQ(Count(EventLog(), " Information 8 Starting Engine.\n"), 2u) << EventLog();

  ExpectSwitch("-clean", "", 0);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  EXPECT_EQ(Count(EventLog(), "Engine stopped."), 2u) << EventLog();
  EXPECT_FALSE(RegKeyPresent("SOFTWARE\\Pelmor Software\\Korvane"));
}

// A start that cannot happen says why and fails, and starts nothing: while the service is
// still stopping, and while another copy of the engine holds the single-instance mutex.
TEST_F(ProgramEntryTest, StartThatCannotHappenSaysSoAndFails) {
  const unsigned port = InstallWithConsoleListener();
  ExpectSwitch("-start", "Pelmor Korvane Engine service started\n", 0);
  ASSERT_TRUE(WaitForLoopbackListener(port, 20000));

  // A stop sent without waiting for it, as a console or another tool may: the engine takes
  // seconds to stop.
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenService(manager, "KorvaneEngine", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ExpectSwitch("-start",
               "Pelmor Korvane Engine service is still stopping - start it again once it has "
               "stopped\n",
               1);
  ASSERT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }, 20000));
  EXPECT_FALSE(WaitForLoopbackListener(port, 0));
  EXPECT_EQ(Count(EventLog(), " Information 8 Starting Engine.\n"), 1u) << EventLog();

  // Another copy of the engine in this home (the mutex is what a copy holds while it runs).
  HANDLE copy = CreateMutex(TRUE, "KorvaneEngineApp");
  ASSERT_NE(copy, nullptr);
  ExpectSwitch("-start",
               "Pelmor Korvane Engine service not started - another copy is already running\n", 1);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  ReleaseMutex(copy);
  CloseHandle(copy);

  ExpectSwitch("-start", "Pelmor Korvane Engine service started\n", 0);
  EXPECT_TRUE(WaitForLoopbackListener(port, 20000));
  EXPECT_EQ(Count(EventLog(), "KorvaneEngine already running - terminating"), 0u) << EventLog();
}

TEST_F(ProgramEntryTest, CleanRemovesTheServiceAndTheWholeProductKey) {
  ExpectSwitch("-i", "Pelmor Korvane Engine installed\n", 0);
  ASSERT_TRUE(RegSetDwordValue("SOFTWARE\\Pelmor Software\\Korvane\\Settings\\Deep", "Value", 1));
  ASSERT_TRUE(RegSetDwordValue("SOFTWARE\\Pelmor Software\\Korvane 2", "Kept", 1));
  ExpectSwitch("-clean", "", 0);
  EXPECT_FALSE(RegKeyPresent(kRecord));
  EXPECT_FALSE(RegKeyPresent("SOFTWARE\\Pelmor Software\\Korvane"));
  EXPECT_TRUE(RegKeyPresent("SOFTWARE\\Pelmor Software\\Korvane 2"));
  ExpectSwitch("-clean", kNotInstalled, 1);
}

}  // namespace
