// Many callers at once against one running service: every control reaches the handler, one at
// a time, and neither side races (this runs under ThreadSanitizer, the service program too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_control.h"
#include "support/child_process.h"
#include "support/test_home.h"

namespace {

const std::string kTestService = KORVANE_BUILD_DIR "/test-service";
const std::string kScm = KORVANE_BUILD_DIR "/korvane-scm";

// Four threads each send 20 interrogations and 20 status queries through their own handles while
// the service runs. The service log must then hold exactly 80 interrogation lines, and the
// manager's output must contain no sanitizer or runtime-error report.
TEST(ServiceControlConcurrencyTest, ParallelQueriesAndControlsAreAllServedInTurn) {
  TestHome home;
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = CreateService(manager, "Busy", nullptr, SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, kTestService.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  // In the foreground, so that whatever the service program reports on standard error is seen.
  ChildProcess run = StartChild({kScm, "run", "Busy"});
  ASSERT_GT(run.pid, 0);
  // Waits up to 10 seconds for the running state before any thread starts.
  ASSERT_TRUE(WaitUntil(
      [&] {
        SERVICE_STATUS status;
        return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
      },
      10000));

  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread opens its own handle, using a lowercase name, so no handle is shared between
      // threads.
      SC_HANDLE own = OpenService(manager, "busy", SERVICE_ALL_ACCESS);
      for (int i = 0; i < kRounds; ++i) {
        SERVICE_STATUS status;
        if (!ControlService(own, SERVICE_CONTROL_INTERROGATE, &status) ||
            status.dwCurrentState != SERVICE_RUNNING)
          ++failures;
        if (!QueryServiceStatus(own, &status) || status.dwCurrentState != SERVICE_RUNNING)
          ++failures;
      }
      CloseServiceHandle(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  std::string output;
  EXPECT_EQ(FinishChild(&run, &output, 10000), 0) << output;
  // The run's captured standard error is searched for reports from the sanitizers.
  EXPECT_EQ(output.find("ThreadSanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  const std::string log = ReadWholeFile(home.File("test-service.log"));
  size_t interrogations = 0;
  // Starting each search one past the last hit counts every "control 4" line once.
  for (size_t at = log.find("control 4\n"); at != std::string::npos;
       at = log.find("control 4\n", at + 1))
    ++interrogations;
  EXPECT_EQ(interrogations, static_cast<size_t>(kThreads * kRounds));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace
