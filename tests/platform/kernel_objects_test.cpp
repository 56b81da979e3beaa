/*
 * Tests the mutex and event objects: a mutex has one owning thread that may take it more than
 * once, events follow their reset kind, bad handles and names get error codes, and a named object
 * is shared between the processes of one home. The cross-process cases run this same binary again
 * with only KernelObjectsChild.DISABLED_Run selected. Child passes the action, object name and
 * home through the environment, reads the child's report lines from descriptor 3, and keeps the
 * child holding its handle for as long as the write end on descriptor 4 stays open. The
 * KernelObjects fixture gives each test its own home and makes a second empty one when asked.
 */
#include "platform/kernel_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_messages.h"
#include "support/child_process.h"
#include "support/test_home.h"

// The parent's environment is copied from here into each spawned child.
extern char** environ;

namespace {

// The child side of the cross-process tests: this test binary started again with the helper
// below as its only test. The child reports on descriptor 3 and holds its handle until its
// descriptor 4 reaches end of file.
constexpr int kReportFd = 3;
constexpr int kHoldFd = 4;

void Report(const std::string& line) {
  std::string text = line + "\n";
  // The write result is ignored; a report that fails shows up in the parent as an empty ReadLine.
  ssize_t written = ::write(kReportFd, text.data(), text.size());
  (void)written;
}

void WaitForRelease() {
  char c;
  // Blocks in read until descriptor 4 reaches end of file, which happens when the parent closes
  // its end in Release or exits; a read interrupted by a signal is tried again.
  while (::read(kHoldFd, &c, 1) != 0 && errno == EINTR) {
  }
}

std::string CreationResult(HANDLE handle) {
  if (handle == nullptr) return "error " + std::to_string(GetLastError());
  // The parent tests compare these exact words: "error N" on failure, "exists" when the name was
  // already there, otherwise "new".
  return GetLastError() == ERROR_ALREADY_EXISTS ? "exists" : "new";
}

// The DISABLED_ prefix keeps this helper out of normal runs; Child turns it on with
// --gtest_also_run_disabled_tests. With no action or name in the environment it skips.
TEST(KernelObjectsChild, DISABLED_Run) {
  const char* action = std::getenv("KORVANE_CHILD_ACTION");
  const char* name = std::getenv("KORVANE_CHILD_NAME");
  if (action == nullptr || name == nullptr) GTEST_SKIP() << "only run as a child process";
  const std::string what = action;
  if (what == "hold-mutex") {
    HANDLE mutex = CreateMutex(FALSE, name);
    Report(CreationResult(mutex));
    WaitForRelease();
    CloseHandle(mutex);
  } else if (what == "wait-event") {
    HANDLE event = CreateEvent(FALSE, FALSE, name);
    Report(CreationResult(event));
    // The child waits up to 20 seconds, the same time ReadLine gives by default, so a missing
    // signal ends with "not signalled" rather than no line.
    DWORD result = WaitForSingleObject(event, 20000);
    Report(result == WAIT_OBJECT_0 ? "signalled" : "not signalled");
    CloseHandle(event);
  } else if (what == "set-event") {
    HANDLE event = OpenEvent(name);
    Report(event != nullptr ? "opened" : "missing");
    SetEvent(event);
    CloseHandle(event);
  } else if (what == "idle") {
    Report("ready");
    WaitForRelease();
  }
}

// A child process running one action of the helper above, in the home given.
class Child {
 public:
  // When either pipe cannot be made, the constructor returns with pid_ still -1, so started() is
  // false and the other methods do nothing.
  Child(const std::string& action, const std::string& name, const std::string& home) {
    int report[2], hold[2];
    // O_CLOEXEC keeps the child from inheriting the parent's pipe ends. Only the copies placed on
    // 3 and 4 reach it, since a dup2 target does not keep that flag. If the child inherited the
    // hold pipe's write end, its read would never reach end of file.
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    reportFd_ = report[0];
    holdFd_ = hold[1];

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // Every inherited KORVANE_ variable is dropped (8 is the length of that prefix), so only the
      // three set below reach the child.
      if (std::strncmp(*e, "KORVANE_", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("KORVANE_HOME=" + home);
    env.push_back("KORVANE_CHILD_ACTION=" + action);
    env.push_back("KORVANE_CHILD_NAME=" + name);
    std::vector<char*> envp;
    // The env strings must outlive the spawn, since envp points into them.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    posix_spawn_file_actions_adddup2(&actions, hold[0], kHoldFd);
    // The child's standard output goes to /dev/null, so its test output does not mix with the
    // parent's.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // /proc/self/exe starts this same binary again; started() treats any pid above zero as a child
    // that is running.
    pid_ = SpawnProgram({"/proc/self/exe", "--gtest_filter=KernelObjectsChild.DISABLED_Run",
                         "--gtest_also_run_disabled_tests"},
                        &actions, envp.data());
    // After the spawn the parent closes the child's ends, so once the child exits, reportFd_ reads
    // end of file and ReadLine returns "".
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ::close(hold[0]);
  }

  ~Child() {
    // Release comes first so a holding child can close its handle and end. The child then gets up
    // to 500 checks 10 ms apart, about 5 seconds, before it is killed.
    Release();
    if (pid_ > 0) {
      // A child that does not end by itself within a few seconds is killed.
      for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) Sleep(10);
      Kill();
    }
    if (reportFd_ >= 0) ::close(reportFd_);
  }

  bool started() const { return pid_ > 0; }

  // The child's next report line; "" when it sent none within the time.
  std::string ReadLine(int timeoutMs = 20000) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{reportFd_, POLLIN, 0};
      // poll is given only the time left, and a timeout or error ends the read with "".
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      // Reading one byte at a time consumes nothing past the newline, so later lines stay in the
      // pipe for the next call.
      if (::read(reportFd_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  // Lets a holding child close its handle and end.
  void Release() {
    // The parent's copy is the hold pipe's only write end left open, so closing it gives the child
    // end of file; -1 makes a second Release do nothing.
    if (holdFd_ >= 0) ::close(holdFd_);
    holdFd_ = -1;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting reaps the killed child, retrying after a signal; setting pid_ to -1 makes a second
    // Kill, and the destructor's wait, do nothing.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int reportFd_ = -1;
  int holdFd_ = -1;
};

class KernelObjects : public ::testing::Test {
 protected:
  // A second home, empty, next to the test's own.
  std::string OtherHome() {
    if (other_.empty()) {
      // mkdtemp fills in the XXXXXX in place; if it fails, other_ stays empty and the next call
      // tries again.
      std::string pattern = std::filesystem::temp_directory_path().string() + "/korvane-other-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) other_ = pattern;
    }
    return other_;
  }
  ~KernelObjects() override {
    // Only the second home is removed here.
    if (!other_.empty()) std::filesystem::remove_all(other_);
  }

  // What a child process in `home` finds when it creates the named mutex.
  std::string MutexSeenByChild(const char* name, const std::string& home) {
    Child child("hold-mutex", name, home);
    EXPECT_TRUE(child.started());
    // The Child is destroyed on return, which releases and reaps it, so its handle is closed
    // before the next call looks at the name.
    return child.ReadLine();
  }

  TestHome home_;
  std::string other_;
};

// Runs the body on another thread and waits for it.
void OnOtherThread(const std::function<void()>& body) {
  // Joining makes sure the body's checks have finished before the test goes on.
  std::thread thread(body);
  thread.join();
}

TEST_F(KernelObjects, MutexHasAnOwnerThatMayTakeItAgain) {
  HANDLE mutex = CreateMutex(FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  // Two waits that succeed leave this thread owning the mutex twice; it takes two releases to free
  // it.
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    auto start = std::chrono::steady_clock::now();
    // A 50 ms wait must time out no sooner than 50 ms.
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // The error is cleared first so that ERROR_NOT_OWNER must come from this ReleaseMutex.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  EXPECT_TRUE(ReleaseMutex(mutex));
  OnOtherThread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); });  // still held once
  EXPECT_TRUE(ReleaseMutex(mutex));
  // After two releases nothing is owned, so a third release fails.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  EXPECT_TRUE(CloseHandle(mutex));
}

TEST_F(KernelObjects, WaiterIsReleasedWhenTheOwnerReleasesOrEndsWithoutReleasing) {
  // Because initialOwner is TRUE, the waiter below blocks until the release.
  HANDLE mutex = CreateMutex(TRUE, nullptr);  // owned by this thread from the start
  std::thread waiter([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  // The 20 ms pause gives the waiter time to block first; the test passes either way.
  Sleep(20);
  EXPECT_TRUE(ReleaseMutex(mutex));
  waiter.join();

  OnOtherThread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });  // ends owning
  // The other thread ended while it owned the mutex, so the next wait reports WAIT_ABANDONED and
  // still hands over ownership.
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));  // the waiter owns it now
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST_F(KernelObjects, EventsFollowTheirResetKind) {
  struct Case {
    BOOL manualReset;
    BOOL initialState;
    DWORD first, second;
  };
  // An auto-reset event that starts set is used up by the first wait. A manual-reset one stays set
  // for the second wait. Events that start unset time out both times. In every case, ResetEvent
  // after SetEvent leaves the event unset.
  const Case cases[] = {
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << " initial " << c.initialState);
    HANDLE event = CreateEvent(c.manualReset, c.initialState, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(event, 10), c.second);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
  }
}

TEST_F(KernelObjects, SetEventReleasesAThreadThatWaitsWithoutLimit) {
  HANDLE event = CreateEvent(FALSE, FALSE, nullptr);
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0); });
  Sleep(20);
  EXPECT_TRUE(SetEvent(event));
  waiter.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the waiter took the signal
  CloseHandle(event);
}

TEST_F(KernelObjects, BadHandlesAndNamesAreRefused) {
  HANDLE mutex = CreateMutex(FALSE, nullptr);
  HANDLE event = CreateEvent(FALSE, FALSE, nullptr);
  // A null handle, a handle of the wrong kind and a handle already closed all fail with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);
  CloseHandle(event);

  const std::string tooLong(300, 'x');
  // Empty names, names with a slash or "..", and a 300-character name are refused with
  // ERROR_INVALID_PARAMETER for both kinds of object.
  for (const char* name : {"", "a/b", "..", "up..", "../run", tooLong.c_str()}) {
    SCOPED_TRACE(name);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateMutex(FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateEvent(FALSE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The refused "a/b" left nothing in the home.
  EXPECT_FALSE(std::filesystem::exists(home_.File("a")));
}

TEST_F(KernelObjects, SameNameInOneProcessIsOneObject) {
  // The first creation of the name reports ERROR_SUCCESS; the second returns a handle to the same
  // object with ERROR_ALREADY_EXISTS.
  HANDLE first = CreateMutex(TRUE, "KV HistoryDB Lock");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutex(TRUE, "KV HistoryDB Lock");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  OnOtherThread([&] { EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT); });
  EXPECT_TRUE(ReleaseMutex(second));  // owned once, through the first handle
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    // Releasing through the first handle works on the other thread because both handles refer to
    // one object, and that thread owns it.
    EXPECT_TRUE(ReleaseMutex(first));
  });

  // A name belongs to one kind of object.
  EXPECT_EQ(CreateEvent(FALSE, FALSE, "KV HistoryDB Lock"), nullptr);
  // An event may not take a mutex's name; the call fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  CloseHandle(first);
  CloseHandle(second);
  HANDLE again = CreateMutex(FALSE, "KV HistoryDB Lock");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // the last close ended the object
  CloseHandle(again);

  struct stat st{};
  // Creating named objects made a "run" folder in the home that only its owner may enter (mode
  // 0700).
  ASSERT_EQ(::stat(home_.File("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KernelObjects, OpenEventFindsOnlyEventsThatExist) {
  SetLastError(ERROR_SUCCESS);
  // An event that was never created cannot be opened; the error is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(OpenEvent("KorvaneEngineReady"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE created = CreateEvent(TRUE, FALSE, "KorvaneEngineReady");
  HANDLE opened = OpenEvent("KorvaneEngineReady");
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(SetEvent(created));
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);  // manual reset, kept by the open
  CloseHandle(created);
  CloseHandle(opened);
  // Once both handles are closed, the name is gone.
  EXPECT_EQ(OpenEvent("KorvaneEngineReady"), nullptr);
}

TEST_F(KernelObjects, OpenMutexFindsOnlyMutexesThatSomeoneHolds) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(OpenMutex("KorvaneEngineApp"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE created = CreateMutex(TRUE, "KorvaneEngineApp");
  HANDLE opened = OpenMutex("KorvaneEngineApp");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(opened);
  ReleaseMutex(created);
  CloseHandle(created);
  // Once its only holder has released and closed it, the mutex can no longer be opened.
  EXPECT_EQ(OpenMutex("KorvaneEngineApp"), nullptr);
  HANDLE event = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  EXPECT_EQ(OpenMutex("KorvaneEngineReady"), nullptr);  // an event is no mutex
  CloseHandle(event);
}

TEST_F(KernelObjects, NamedMutexIsSeenByProcessesOfTheSameHomeOnly) {
  HANDLE mutex = CreateMutex(FALSE, "KorvaneEngineStarted");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // A child in the same home finds the name already there; a child in the other home creates a new
  // one; after the last close, the same home gets a new one.
  EXPECT_EQ(MutexSeenByChild("KorvaneEngineStarted", home_.path()), "exists");
  EXPECT_EQ(MutexSeenByChild("KorvaneEngineStarted", OtherHome()), "new");
  CloseHandle(mutex);
  EXPECT_EQ(MutexSeenByChild("KorvaneEngineStarted", home_.path()), "new");
}

TEST_F(KernelObjects, NamedMutexVanishesWithTheProcessThatHeldIt) {
  // The child keeps its handle open until it is killed, and SIGKILL gives it no chance to close
  // it.
  Child holder("hold-mutex", "KorvaneEngineStarted", home_.path());
  ASSERT_EQ(holder.ReadLine(), "new");
  HANDLE mutex = CreateMutex(FALSE, "KorvaneEngineStarted");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(mutex);
  holder.Kill();
  // The name is free again even though the killed child never closed its handle.
  mutex = CreateMutex(FALSE, "KorvaneEngineStarted");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(mutex);
}

TEST_F(KernelObjects, ProgramStartedByTheHolderDoesNotKeepTheName) {
  HANDLE mutex = CreateMutex(TRUE, "KorvaneEngineStarted");
  // The "idle" action ignores the name. The child was started while this process held the mutex,
  // yet it does not keep the name alive once this process closes its handle.
  Child program("idle", "-", home_.path());  // started while this process holds the name
  ASSERT_EQ(program.ReadLine(), "ready");
  CloseHandle(mutex);
  mutex = CreateMutex(FALSE, "KorvaneEngineStarted");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(mutex);
}

TEST_F(KernelObjects, ProcessesStartingTogetherAgreeOnOneCreator) {
  std::vector<std::unique_ptr<Child>> children;
  // All six children are started before any line is read, so they race for the name. Each keeps
  // its handle until its Child is destroyed at the end.
  for (int i = 0; i < 6; ++i)
    children.push_back(std::make_unique<Child>("hold-mutex", "KorvaneEngineStarted", home_.path()));
  int created = 0, existed = 0;
  for (auto& child : children) {
    std::string line = child->ReadLine();
    created += line == "new" ? 1 : 0;
    existed += line == "exists" ? 1 : 0;
  }
  // Exactly one child may see "new"; the other five must see "exists".
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 5);
}

TEST_F(KernelObjects, NamedEventReleasesAWaiterInAnotherProcess) {
  HANDLE event = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  Child waiter("wait-event", "KorvaneEngineReady", home_.path());
  // The child's "exists" confirms it opened the event this process created before it starts to
  // wait.
  ASSERT_EQ(waiter.ReadLine(), "exists");
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(waiter.ReadLine(), "signalled");
  CloseHandle(event);
}

TEST_F(KernelObjects, NamedEventSetInAnotherProcessReleasesThisOneOnce) {
  HANDLE event = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  Child setter("set-event", "KorvaneEngineReady", home_.path());
  ASSERT_EQ(setter.ReadLine(), "opened");
  // The child set the event; the wait is allowed up to 20 seconds for it.
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);  // auto reset: the signal was taken
  CloseHandle(event);
}

}  // namespace
