// Child programs that talk to the engine over one connection of their own (CGI programs): the
// program is started without a shell, in a process group of its own, with exactly the
// environment given and the child's end of a private socket pair as its standard input, output
// and error; no other descriptor of the engine reaches it. Ending it kills the whole group and
// reaps the child.
#pragma once

#include <string>
#include <vector>

#include "platform/socket_api.h"
#include "platform/win_types.h"

struct ChildProgram {
  int processId = 0;  // 0: none
};

// A connected pair of stream sockets that no other process can reach: `own` for the engine,
// `childs` for the child's standard handles. Both are close-on-exec. FALSE when the system has
// no descriptors left.
BOOL OpenChildConnection(SOCKET& own, SOCKET& childs);
// Closes the engine's copy of the child's end (which is never registered with a thread), once
// the child has started or when it will not be.
void CloseChildEnd(SOCKET childs);

// Sends what the engine's end of a child connection takes at once, without waiting: the bytes
// taken (0 when it is full), -1 when the child's end is gone.
int SendToChild(SOCKET own, const void* data, int length);
// Waits up to `milliseconds` for the engine's end to have bytes to read or room to send.
void WaitForChildEnd(SOCKET own, int milliseconds);

// Starts the program at `path` (its only argument is the path itself) in the folder
// `workingFolder` with the environment `environment` ("NAME=value" entries, nothing else) and
// `stdHandle` as descriptors 0, 1 and 2. FALSE when it cannot be started (missing, not a
// program, no process left); the child then does not exist.
BOOL StartChildProgram(const std::string& path, const std::string& workingFolder,
                       const std::vector<std::string>& environment, SOCKET stdHandle,
                       ChildProgram& child);

// Kills the child's process group (the child and whatever it started that stayed in its group)
// and reaps the child; nothing when there is none. The child is none afterwards.
void EndChildProgram(ChildProgram& child);

// The engine's own PATH (for a child's environment); "/usr/bin:/bin" when it has none.
std::string ProgramSearchPath();
