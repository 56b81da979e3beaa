// The terminal a program was started from, for the few questions a command line asks a person
// (a password, a "yes"): whether there is one, and one line read from it.
#pragma once

#include <string>

#include "platform/win_types.h"

// Whether the standard input is a terminal.
BOOL StandardInputIsTerminal();

// Writes the prompt to the terminal (/dev/tty; the standard error when it cannot be opened) and
// reads one line from the standard input, without its line end. With echo FALSE the characters
// typed are not shown (a password) and the line end is shown after them. FALSE when the
// standard input is not a terminal or the line could not be read (its end came first); the
// terminal's echo is as it was in any case.
BOOL ReadTerminalLine(const std::string& prompt, BOOL echo, std::string& line);
