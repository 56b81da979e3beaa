/*
 * Tests the service wrapper's control handler and its trace output. The static Handler reaches the
 * service object constructed in the test, whose recording subclass notes which virtual operation
 * each control got to, and the test compares what each control appended to the event log file in
 * the test home. A second test points stderr into a pipe to check how a long trace line is cut.
 */
#include "engine/nt_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"
#include "support/test_home.h"

namespace {

// Records which virtual operation the handler reached.
class RecordingService : public CNTService {
 public:
  RecordingService() : CNTService("RecSvc", "Recording Service") {}
  void OnStop() override { calls += "stop "; }
  void OnPause() override { calls += "pause "; }
  void OnContinue() override { calls += "continue "; }
  void OnInterrogate() override { calls += "interrogate "; }
  void OnShutdown() override { calls += "shutdown "; }
  BOOL OnUserControl(DWORD code) override {
    calls += "user" + std::to_string(code) + " ";
    // Only code 200 is accepted; 201 reaches the hook, gets FALSE and is logged as a bad request.
    return code == 200;
  }
  std::string calls;
};

TEST(NTServiceTest, HandlerTurnsControlsIntoVirtualCallsAndLogsBadRequests) {
  TestHome home;
  RecordingService service;
  service.m_bIsRunning = TRUE;
  struct Case {
    DWORD control;
    std::string calls;
    bool badRequest;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_PAUSE, "pause ", false},
      {SERVICE_CONTROL_CONTINUE, "continue ", false},
      {SERVICE_CONTROL_INTERROGATE, "interrogate ", false},
      {SERVICE_CONTROL_SHUTDOWN, "shutdown ", false},
      {200, "user200 ", false},
      {201, "user201 ", true},
      {7, "", true},
  };
  for (const Case& c : cases) {
    service.calls.clear();
    // Reading the log before and after leaves only what this one control wrote.
    const std::string before = ReadWholeFile(home.File("eventlog.txt"));
    CNTService::Handler(c.control);
    const std::string written = ReadWholeFile(home.File("eventlog.txt")).substr(before.size());
    EXPECT_EQ(service.calls, c.calls) << c.control;
    EXPECT_EQ(written.find(" RecSvc Error 7 Bad request sent to service.\n") != std::string::npos,
              c.badRequest)
        << c.control << ": " << written;
    EXPECT_TRUE(service.m_bIsRunning) << c.control;  // only a stop ends the run
  }

  // Stop comes last because it clears m_bIsRunning and leaves the state at SERVICE_STOP_PENDING.
  CNTService::Handler(SERVICE_CONTROL_STOP);
  EXPECT_EQ(service.calls, "stop ");
  EXPECT_FALSE(service.m_bIsRunning);
  EXPECT_EQ(service.m_Status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_NE(ReadWholeFile(home.File("eventlog.txt"))
                .find(" RecSvc Information 6 The service has been stopped.\n"),
            std::string::npos);
}

TEST(NTServiceTest, TraceLineIsCutToItsLimitAndKeepsItsLineEnd) {
  RecordingService service;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int savedError = dup(2);
  // The trace goes to stderr, which now writes into the pipe.
  dup2(pipeFds[1], 2);
  setenv("KORVANE_TRACE", "1", 1);
  service.DebugMsg("%s", std::string(3000, 'x').c_str());
  service.DebugMsg("CNTService::OnUserControl(%8.8lXH)", 0xABCUL);
  unsetenv("KORVANE_TRACE");
  dup2(savedError, 2);
  close(savedError);
  // Closing the last write end lets the read loop below reach end of file.
  close(pipeFds[1]);
  std::string output;
  char data[4096];
  for (ssize_t n; (n = read(pipeFds[0], data, sizeof data)) > 0;) output.append(data, n);
  close(pipeFds[0]);

  const std::string::size_type end = output.find('\n');
  ASSERT_NE(end, std::string::npos);
  // The 3000 characters are cut so that the first line, prefix and newline included, is 1024
  // bytes.
  EXPECT_EQ(end + 1, 1024u);  // the whole first line, "\n" included
  EXPECT_EQ(output.rfind("[RecSvc](", 0), 0u);
  // The %8.8lX format pads 0xABC to eight digits.
  EXPECT_NE(output.find("): CNTService::OnUserControl(00000ABCH)\n", end), std::string::npos)
      << output.substr(end);
}

}  // namespace
