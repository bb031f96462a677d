/*
 * Writes messages and a redrawable status block to stderr, and reads secrets from the controlling
 * terminal. Message and Status share the count of status lines on screen, which tells them how far
 * to move the cursor up before erasing.
 */
#include "terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace strova::view {

Terminal::Terminal() { interactive_ = isatty(STDERR_FILENO) == 1; }

void Terminal::Message(const std::string& text) {
  if (interactive_ && shownLines_ > 0) {
    // Moves up to the block's first line and erases to the end of the screen. The count must then
    // drop to 0, or the next Status would erase this message too.
    std::fprintf(stderr, "\x1b[%zuA\x1b[J", shownLines_);
    shownLines_ = 0;
  }
  std::fprintf(stderr, "strova-view: %s\n", text.c_str());
}

void Terminal::Status(const std::vector<std::string>& lines) {
  if (interactive_ && shownLines_ > 0) std::fprintf(stderr, "\x1b[%zuA\x1b[J", shownLines_);
  for (const std::string& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
  // Stays 0 when stderr is not a terminal, so a log gets plain lines without escape codes.
  shownLines_ = interactive_ ? lines.size() : 0;
}

std::optional<std::string> AskSecret(const std::string& prompt) {
  // Opened directly so that the prompt works even with stdin or stderr redirected.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool isTerminal = tcgetattr(fd, &saved) == 0;
  if (!isTerminal) {
    close(fd);
    return std::nullopt;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  // Flushing drops keys typed before the prompt, so they cannot become part of the answer. Line
  // mode leaves backspace to the terminal.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  const std::string text = prompt + ": ";
  (void)!write(fd, text.data(), text.size());
  std::string answer;
  char c = 0;
  while (answer.size() < 256 && read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  // Puts the saved settings back before returning; the flush also drops whatever was typed beyond
  // the 256-character limit.
  tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!write(fd, "\n", 1);
  close(fd);
  // End of input gives an empty or partial answer, which differs from the empty optional for no
  // terminal.
  return answer;
}

}  // namespace strova::view
