// Runs the built korvane-reg in the current test home and collects what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/child_process.h"

struct RegToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// `home` is the folder for the tool's stdin/stdout/stderr files; $KORVANE_HOME (set by TestHome)
// chooses its store. `input` is what the tool reads on stdin; `program` is the tool to run.
inline RegToolResult RunRegTool(const std::string& home, const std::vector<std::string>& args,
                                const std::string& input = "",
                                const std::string& program = KORVANE_BUILD_DIR "/korvane-reg") {
  static int counter = 0;
  std::string base = home + "/.regtool-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter++);
  WriteWholeFile(base + ".in", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (base + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());

  RegToolResult result;
  const pid_t pid = SpawnProgram(argv, &actions);
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadWholeFile(base + ".out");
  result.err = ReadWholeFile(base + ".err");
  for (const char* suffix : {".in", ".out", ".err"}) unlink((base + suffix).c_str());
  return result;
}
