// The program's command line and its life as a service, driven through the real korvane-engine
// in a fresh home.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "support/child_process.h"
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

class ProgramEntryTest : public ::testing::Test {
 protected:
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
    int code = RunChild(argv, &output, 20000);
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

  std::string EventLog() const { return ReadWholeFile(home_.File("eventlog.txt")); }

  TestHome home_;
};

TEST_F(ProgramEntryTest, SwitchesOfAProgramThatIsNotInstalled) {
  const std::string version = "Korvane 3.0\nThe service is not installed\n";
  struct Case {
    const char* arg;
    std::string output;
  };
  const Case cases[] = {
      {"-v", version},
      {"-V", version},
      {"/v", kUsage},
      {"v", kUsage},
      {"-version", kUsage},
      {"-u", kNotInstalled},
      {"-START", kNotInstalled},
      {"-stop", kNotInstalled},
      {"-Clean", kNotInstalled},
  };
  for (const Case& c : cases) {
    int code = -1;
    EXPECT_EQ(Engine(c.arg, &code), c.output) << c.arg;
    EXPECT_EQ(code, 0) << c.arg;
  }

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
  const std::string engine = RealPath(kEngine);
  EXPECT_EQ(Engine("-i"), "Pelmor Korvane Engine installed\n");
  EXPECT_EQ(Engine("-I"), "Pelmor Korvane Engine is already installed\n");
  EXPECT_EQ(Engine("-v"), "Korvane 3.0\nThe service is installed\n");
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
  EXPECT_EQ(Engine("-start"), "Pelmor Korvane Engine service started\n");
  EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  CloseHandle(ready);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_EQ(RegDwordValue(kRecord, "Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_NE(EventLog().find(" Error 8 Service was set to interact with desktop - disabled - will "
                            "take effect on next start.\n"),
            std::string::npos);
  EXPECT_EQ(Engine("-start"), "Pelmor Korvane Engine service started\n");  // running already

  // A second copy in the same home, under a manager of its own, ends at once.
  std::string output;
  EXPECT_EQ(RunChild({kScm, "run", "KorvaneEngineCopy", "--image", kEngine}, &output, 15000), 0)
      << output;
  EXPECT_NE(
      EventLog().find(" KorvaneEngine Error 8 KorvaneEngine already running - terminating.\n"),
      std::string::npos);
  EXPECT_EQ(Count(EventLog(), "Engine stopped."), 1u);
  EXPECT_EQ(State(), SERVICE_RUNNING);

  EXPECT_EQ(Engine("-stop"), "Pelmor Korvane Engine service stopped\n");
  EXPECT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }, 15000));
  const std::string log = EventLog();
  EXPECT_NE(log.find(" Information 8 Stop command received from Service Control Manager - "
                     "stopping Engine.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Information 6 The service has been stopped.\n"), std::string::npos);
  EXPECT_EQ(Count(log, "Engine stopped."), 2u) << log;
  EXPECT_EQ(Engine("-stop"), "Pelmor Korvane Engine service stopped\n");  // not active = stopped

  EXPECT_EQ(Engine("-u"), "Pelmor Korvane Engine removed. (You must delete the file (" + engine +
                              ") yourself.)\n");
  EXPECT_EQ(Engine("-v"), "Korvane 3.0\nThe service is not installed\n");
  EXPECT_NE(EventLog().find(" Information 1 The KorvaneEngine service was removed successfully.\n"),
            std::string::npos);
}

TEST_F(ProgramEntryTest, CleanRemovesTheServiceAndTheWholeProductKey) {
  EXPECT_EQ(Engine("-i"), "Pelmor Korvane Engine installed\n");
  ASSERT_TRUE(RegSetDwordValue("SOFTWARE\\Pelmor Software\\Korvane\\Settings\\Deep", "Value", 1));
  ASSERT_TRUE(RegSetDwordValue("SOFTWARE\\Pelmor Software\\Korvane 2", "Kept", 1));
  EXPECT_EQ(Engine("-clean"), "");
  EXPECT_FALSE(RegKeyPresent(kRecord));
  EXPECT_FALSE(RegKeyPresent("SOFTWARE\\Pelmor Software\\Korvane"));
  EXPECT_TRUE(RegKeyPresent("SOFTWARE\\Pelmor Software\\Korvane 2"));
  EXPECT_EQ(Engine("-clean"), kNotInstalled);
}

}  // namespace
