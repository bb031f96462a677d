#pragma once
// strova-view's output: messages on stderr, the live status block redrawn in place when
// stderr is a terminal, and password prompts that do not echo.
#include <optional>
#include <string>
#include <vector>

namespace strova::view {

class Terminal {
 public:
  Terminal();
  // "strova-view: text"; clears the status block first, which is drawn again below.
  void Message(const std::string& text);
  // The status lines; on a terminal they replace the previous block.
  void Status(const std::vector<std::string>& lines);
  bool StatusRedraws() const { return interactive_; }

 private:
  bool interactive_ = false;
  size_t shownLines_ = 0;
};

// Asks on the controlling terminal with echo off; nothing when there is no terminal.
std::optional<std::string> AskSecret(const std::string& prompt);

}  // namespace strova::view
