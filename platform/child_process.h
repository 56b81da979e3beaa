// Programs the engine starts (scheduled command lines): a Windows command line split into its
// arguments, and a program started from them without a shell and without being waited for.
//
// The child gets only standard input, output and error, each on /dev/null, every other
// descriptor closed; the default disposition of every signal and an empty signal mask (the
// engine ignores SIGPIPE, which a child must not inherit); a session of its own, so that a
// terminal's signals to the engine do not reach it. Every child is reaped by its pid when it
// ends, so none is left a zombie.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/win_types.h"

// The arguments of a command line as the Windows C runtime splits it: blanks (space, tab)
// separate arguments outside double quotes; 2n backslashes before a quote give n backslashes
// and the quote opens or closes quoting, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; "" inside quotes is one literal quote. The first argument (the
// program) ends at the first blank outside quotes and takes no backslash escapes.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts argv[0] (searched in PATH when it has no "/") with the arguments; the child's id, or
// -1 (with the last error set) when it could not be started. The caller does not wait.
pid_t StartDetachedProcess(const std::vector<std::string>& argv);
