/*
 * Drives the service-manager calls against real processes. Records are created in the registry
 * under the Services key, read back, changed and deleted. Services are started, controlled and
 * stopped while their state is polled. The fixture opens a manager per test and remembers each
 * service handle it creates, so TearDown can stop and close them. The test service program writes
 * a log into the home, which the tests search to see which controls reached its handler and how it
 * was started.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "support/child_process.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

const std::string kTestService = KORVANE_BUILD_DIR "/test-service";
const std::string kScm = KORVANE_BUILD_DIR "/korvane-scm";

// Reads a text value from the service's record key; RecordDword does the same for DWORD values.
std::string RecordText(const std::string& name, const char* value) {
  return RegTextValue("SYSTEM\\CurrentControlSet\\Services\\" + name, value);
}

DWORD RecordDword(const std::string& name, const char* value) {
  return RegDwordValue("SYSTEM\\CurrentControlSet\\Services\\" + name, value);
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so the manager is reached without a channel path left over from a previous test.
    unsetenv("KORVANE_SCM_CHANNEL");
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // A test that failed half-way must not leave its services running.
    SERVICE_STATUS status;
    for (SC_HANDLE service : services_) {
      // Only a service that accepted the stop is waited for, at most 2 seconds; every handle is
      // closed either way.
      if (ControlService(service, SERVICE_CONTROL_STOP, &status))
        WaitForState(service, SERVICE_STOPPED, 2000);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager_);
  }

  // Registers a demand-start, own-process service, by default with the test program as image. Only
  // successful creates are kept for TearDown.
  SC_HANDLE Install(const std::string& name, const std::string& image = kTestService) {
    SC_HANDLE service =
        CreateService(manager_, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                      image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) services_.push_back(service);
    return service;
  }

  // Returns 0 when the query fails, so a failed query never matches a state being waited for.
  static DWORD State(SC_HANDLE service) {
    SERVICE_STATUS status;
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
  }

  static bool WaitForState(SC_HANDLE service, DWORD state, int timeoutMs = 5000) {
    return WaitUntil([&] { return State(service) == state; }, timeoutMs);
  }

  // What the test service wrote about itself in the home.
  std::string ServiceLog() const {
    // The home is read from the environment at call time, so after a test repoints it, the new
    // home's log is read.
    return ReadWholeFile(std::string(getenv("KORVANE_HOME")) + "/test-service.log");
  }

  TestHome home_;
  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> services_;
};

// The record holds the given values plus the account LocalSystem. Create, open and the record's
// lookup all ignore case.
TEST_F(ServiceControlTest, RecordIsWrittenFoundWithoutRegardToCaseAndDeleted) {
  SC_HANDLE created =
      CreateService(manager_, "RecSvc", "Record Service", SERVICE_ALL_ACCESS,
                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                    "/opt/rec/rec-engine", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(created, nullptr);
  services_.push_back(created);
  EXPECT_EQ(RecordText("RecSvc", "DisplayName"), "Record Service");
  EXPECT_EQ(RecordText("RecSvc", "ImagePath"), "/opt/rec/rec-engine");
  EXPECT_EQ(RecordText("RecSvc", "ObjectName"), "LocalSystem");
  EXPECT_EQ(RecordDword("RecSvc", "Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(RecordDword("RecSvc", "Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(RecordDword("RecSvc", "ErrorControl"), SERVICE_ERROR_NORMAL);

  // recsvc collides with the existing RecSvc.
  EXPECT_EQ(Install("recsvc"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  SC_HANDLE opened = OpenService(manager_, "RECSVC", SERVICE_ALL_ACCESS);
  ASSERT_NE(opened, nullptr);
  // Only the type changes; the remaining arguments leave the rest as it was, as the query below
  // confirms.
  ASSERT_TRUE(ChangeServiceConfig(opened, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                  SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr));
  QUERY_SERVICE_CONFIG config;
  ASSERT_TRUE(QueryServiceConfig(opened, &config));
  EXPECT_EQ(config.dwServiceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  EXPECT_EQ(config.dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(config.lpBinaryPathName, "/opt/rec/rec-engine");
  EXPECT_EQ(config.lpDisplayName, "Record Service");

  // Once deleted, the open handle reports ERROR_SERVICE_MARKED_FOR_DELETE. Closing it twice fails
  // the second time, and the name can no longer be opened.
  ASSERT_TRUE(DeleteService(opened));
  EXPECT_FALSE(DeleteService(opened));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(CloseServiceHandle(opened));
  EXPECT_FALSE(CloseServiceHandle(opened));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenService(manager_, "RecSvc", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceControlTest, BadNamesKeysThatAreNoServiceAndMissingRightsAreRefused) {
  struct Case {
    std::string name;
    std::string image;
    DWORD error;
  };
  // Names that are empty, contain a slash or backslash, or run to 257 characters are invalid; an
  // empty image is an invalid parameter.
  const Case cases[] = {{"", kTestService, ERROR_INVALID_NAME},
                        {"a/b", kTestService, ERROR_INVALID_NAME},
                        {"a\\b", kTestService, ERROR_INVALID_NAME},
                        {std::string(257, 'n'), kTestService, ERROR_INVALID_NAME},
                        {"NoImage", "", ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    EXPECT_EQ(Install(c.name, c.image), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }

  // The event log's key stands among the records but is not a service.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                           "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\X",
                           KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // EventLog exists here only as an intermediate key of a deeper path, not as a service record.
  EXPECT_EQ(OpenService(manager_, "EventLog", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  ASSERT_NE(Install("Rights"), nullptr);
  SC_HANDLE readOnly = OpenService(manager_, "Rights", SERVICE_QUERY_CONFIG);
  ASSERT_NE(readOnly, nullptr);
  // Kept for TearDown, where its stop request fails for lack of rights and it is simply closed.
  services_.push_back(readOnly);
  EXPECT_FALSE(DeleteService(readOnly));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(StartService(readOnly, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A manager opened only for reading may not create services.
  SC_HANDLE readManager = OpenSCManager(nullptr, nullptr, GENERIC_READ);
  EXPECT_EQ(CreateService(readManager, "Other", nullptr, SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                          kTestService.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(readManager);
}

// The dispatcher must fail with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT within a second in two
// cases: with no channel set, and with a channel path that has nothing behind it.
TEST_F(ServiceControlTest, DispatcherOutsideAManagerFailsAtOnce) {
  SERVICE_TABLE_ENTRY table[] = {{"Nobody", [](DWORD, char**) {}}, {nullptr, nullptr}};
  const long long start = MonotonicMs();
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  setenv("KORVANE_SCM_CHANNEL", home_.File("run/none.scm").c_str(), 1);
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  unsetenv("KORVANE_SCM_CHANNEL");
  EXPECT_LT(MonotonicMs() - start, 1000);

  // The same for a service program started from a shell.
  std::string output;
  // Run directly, the test program exits with 1 and prints the dispatcher failure.
  EXPECT_EQ(RunChild({kTestService}, &output, 5000), 1);
  EXPECT_EQ(output, "dispatcher failed: 1063\n");
}

// One whole life of a detached service, in a home whose path is too long for a socket address.
TEST_F(ServiceControlTest, DetachedServiceRunsTakesControlsAndStops) {
  // The variable and a new store are switched to this long home before the service is created, so
  // the service and its log live there.
  const std::string longHome = home_.File(std::string(100, 'h'));
  ASSERT_EQ(mkdir(longHome.c_str(), 0700), 0);
  setenv("KORVANE_HOME", longHome.c_str(), 1);
  ASSERT_TRUE(RegistryOpenStore(longHome + "/registry.db"));
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service =
      CreateService(manager, "Plain", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kTestService.c_str(), nullptr,
                    nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  services_.push_back(service);
  CloseServiceHandle(manager);

  SERVICE_STATUS status;
  EXPECT_EQ(State(service), SERVICE_STOPPED);
  // Stopping a service that is not running gives ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(StartService(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  EXPECT_FALSE(StartService(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  struct ControlCase {
    DWORD control;
    BOOL ok;
    DWORD error;
  };
  // Interrogate and 200 are delivered. Pause is refused as not accepted and 7 as an invalid
  // parameter, and neither reaches the handler, as the log check below shows.
  const ControlCase controls[] = {
      {SERVICE_CONTROL_INTERROGATE, TRUE, 0},
      {200, TRUE, 0},
      {SERVICE_CONTROL_PAUSE, FALSE, ERROR_INVALID_SERVICE_CONTROL},  // not accepted
      {7, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const ControlCase& c : controls) {
    EXPECT_EQ(ControlService(service, c.control, &status), c.ok) << c.control;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.control;
    }
  }
  // status holds whatever the last control left in it, still running.
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // Detached: a session of its own, no terminal input, at home.
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("started Plain cwd=" + longHome + " home=" + longHome + " sid="),
            std::string::npos)
      << log;
  // This process's own session id must not appear as the service's.
  EXPECT_EQ(log.find(" sid=" + std::to_string(getsid(0)) + " "), std::string::npos) << log;
  EXPECT_NE(log.find("stdin=/dev/null"), std::string::npos) << log;
  // The delivered controls appear in order: interrogate, 200 and stop, logged as 4, 200 and 1,
  // followed by the stop report.
  EXPECT_NE(log.find("control 4\ncontrol 200\ncontrol 1\nstopped\n"), std::string::npos) << log;

  // Stopped means it can start again at once.
  ASSERT_TRUE(StartService(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitForState(service, SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, ProgramThatExitsCountsAsStopped) {
  SC_HANDLE service = Install("PlainAbrupt");
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status;
  // Two rounds check that a fresh start works after the program's own exit was counted as a stop.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(StartService(service, 0, nullptr)) << round << " " << GetLastError();
    ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));  // it just ends
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED)) << round;
  }
}

// A missing image fails with ERROR_FILE_NOT_FOUND. A program that runs but never connects as a
// service fails with ERROR_SERVICE_REQUEST_TIMEOUT. Either way the state stays stopped.
TEST_F(ServiceControlTest, StartFailsForProgramsThatCannotRunOrAreNoService) {
  struct Case {
    std::string name;
    std::string image;
    DWORD error;
  };
  const Case cases[] = {
      {"Missing", home_.File("no-such-program"), ERROR_FILE_NOT_FOUND},
      {"NotAService", "/bin/true", ERROR_SERVICE_REQUEST_TIMEOUT},
  };
  for (const Case& c : cases) {
    SC_HANDLE service = Install(c.name, c.image);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartService(service, 0, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(State(service), SERVICE_STOPPED) << c.name;
  }
  SC_HANDLE disabled = Install("Disabled");
  // A disabled start type refuses a start with ERROR_SERVICE_DISABLED.
  ASSERT_TRUE(ChangeServiceConfig(disabled, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                  nullptr, nullptr));
  EXPECT_FALSE(StartService(disabled, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
}

// korvane-scm run: the manager in the foreground, stopped by SIGTERM.
TEST_F(ServiceControlTest, ForegroundRunStopsOnSigtermAndTellsHowTheServiceEnded) {
  SC_HANDLE service = Install("Fore");  // the run takes the record's image
  ASSERT_NE(service, nullptr);
  ChildProcess run = StartChild({kScm, "run", "Fore"});
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  std::string status;
  // The status command, run as another process, prints the state name.
  EXPECT_EQ(RunChild({kScm, "status", "Fore"}, &status), 0);
  EXPECT_EQ(status, "RUNNING\n");
  std::string output;
  // A second run of a running service exits 1 with a message, even when given an explicit image.
  EXPECT_EQ(RunChild({kScm, "run", "Fore", "--image", kTestService}, &output), 1);
  EXPECT_EQ(output, "Fore: the service is already running\n");

  // SIGTERM to the manager becomes a stop control, as the log's final lines show, and the manager
  // exits 0.
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(FinishChild(&run, nullptr, 5000), 0);
  EXPECT_EQ(State(service), SERVICE_STOPPED);
  EXPECT_NE(ServiceLog().find("control 1\nstopped\n"), std::string::npos);

  // Ending without reporting the stop: abruptly is a failure, through exit() is a clean stop.
  ASSERT_NE(Install("ForeAbrupt"), nullptr);
  run = StartChild({kScm, "run", "ForeAbrupt", "--image", kTestService});
  ASSERT_TRUE(WaitForState(services_.back(), SERVICE_RUNNING));
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  // The abrupt end gives exit code 1; the ForeExit run then ends on its own with 0.
  EXPECT_EQ(FinishChild(&run, nullptr, 5000), 1);
  EXPECT_EQ(RunChild({kScm, "run", "ForeExit", "--image", kTestService}, nullptr, 5000), 0);
}

// A service run in the foreground without a record is the home's service while it runs; a
// signal to its program, or to both processes at once as systemd sends it, is the one stop
// control that a signal to the manager would have sent.
TEST_F(ServiceControlTest, ForegroundRunWithoutRecordIsInstalledWhileItRunsAndStopsOnAnySignal) {
  struct Case {
    const char* what;
    int signal;
    bool toManager;
  };
  const Case cases[] = {
      {"SIGTERM to the program", SIGTERM, false},
      {"SIGINT to the program", SIGINT, false},
      {"SIGTERM to both", SIGTERM, true},
  };
  // Counts finished cases; each case must add exactly one stop control and stop report to the
  // shared log.
  size_t stops = 0;
  for (const Case& c : cases) {
    ChildProcess run = StartChild({kScm, "run", "Loose", "--image", kTestService});
    ASSERT_GT(run.pid, 0);
    struct KillLeftover {
      ChildProcess& run;
      // If an assertion leaves the iteration early, this kills the run and its children so that no
      // program outlives the case.
      ~KillLeftover() { KillWithItsChildren(&run); }
    } cleanUp{run};
    SC_HANDLE service = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] { return (service = OpenService(manager_, "loose", SERVICE_ALL_ACCESS)) != nullptr; },
        5000))
        << c.what;
    ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING)) << c.what;
    // Checked in the first round only: while running, the record refuses start, delete and config
    // query, yet the status command sees it running.
    if (stops == 0) {
      EXPECT_FALSE(StartService(service, 0, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
      EXPECT_FALSE(DeleteService(service));
      EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
      QUERY_SERVICE_CONFIG config;
      EXPECT_FALSE(QueryServiceConfig(service, &config));
      std::string status;
      EXPECT_EQ(RunChild({kScm, "status", "Loose"}, &status), 0);
      EXPECT_EQ(status, "RUNNING\n");
    }
    std::vector<pid_t> program;
    // The service program is the run's child; the test waits until it exists before signalling it.
    ASSERT_TRUE(WaitUntil([&] { return !(program = ChildrenOf(run.pid)).empty(); }, 5000));
    // In the case for both processes, the manager is signalled first, then the program.
    if (c.toManager) {
      ASSERT_EQ(kill(run.pid, c.signal), 0);
    }
    ASSERT_EQ(kill(program.front(), c.signal), 0);
    std::string output;
    const int code = FinishChild(&run, &output, 5000);
    EXPECT_EQ(code, 0) << c.what << ": " << output;
    EXPECT_EQ(State(service), SERVICE_STOPPED) << c.what;
    CloseServiceHandle(service);
    ++stops;
    const std::string log = ServiceLog();
    size_t controls = 0;
    for (size_t at = log.find("control 1\nstopped\n"); at != std::string::npos;
         at = log.find("control 1\nstopped\n", at + 1))
      ++controls;
    // A signal to both processes must still produce only one stop sequence per case.
    EXPECT_EQ(controls, stops) << c.what << ": " << log;
  }
  // After the last run, the record is gone.
  EXPECT_EQ(OpenService(manager_, "Loose", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
