#include "platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Writes the whole text to the descriptor (a terminal); failures are not reported.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

// Reads up to the line end; FALSE when the input ended (or failed) before one came.
BOOL ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return FALSE;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return TRUE;
}

}  // namespace

BOOL StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

BOOL ReadTerminalLine(const std::string& prompt, BOOL echo, std::string& line) {
  if (!StandardInputIsTerminal()) return FALSE;
  // The echo is off before the question shows, so that an answer typed as soon as it shows is
  // neither shown nor flushed away with what came before it.
  termios before {};
  const bool hidden = !echo && tcgetattr(STDIN_FILENO, &before) == 0;
  if (hidden) {
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // The prompt goes to the terminal itself (the standard error when there is none to open), so
  // that the standard output stays the command's answer alone and a redirected standard error
  // does not hide the question.
  const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  WriteAll(terminal >= 0 ? terminal : STDERR_FILENO, prompt);
  if (terminal >= 0) close(terminal);
  const BOOL read = ReadLine(STDIN_FILENO, line);
  if (hidden) tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  return read;
}
