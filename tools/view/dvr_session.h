#pragma once
// strova-view's use of the library up to playing: settings, start, reaching the DVR, the
// login and the listings. Every failure is told on the terminal in words.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "error_text.h"
#include "recording_entry.h"
#include "terminal.h"
#include "view_options.h"

namespace strova::view {

class DvrSession {
 public:
  DvrSession(const ViewOptions& options, Terminal* terminal);
  ~DvrSession();  // stops the library when it was started
  DvrSession(const DvrSession&) = delete;
  DvrSession& operator=(const DvrSession&) = delete;

  // Settings, C_Strova_Init, the connect and the login, in that order.
  bool Start();
  void Stop();

  std::optional<int32_t> ChannelCount();
  std::optional<std::vector<Day>> Days();
  std::optional<std::vector<RecordingEntry>> Recordings(const Day& day);

  // The tables of the commands, on stdout.
  bool PrintChannels();
  bool PrintDays();
  bool PrintRecordings(const Day& day);

 private:
  bool ApplySettings();
  bool Reach();
  bool Login();
  bool Failed(Step step, int32_t before);

  const ViewOptions& options_;
  Terminal* terminal_;
  bool started_ = false;
  std::map<int, std::vector<RecordingEntry>> recordingsByDay_;
};

}  // namespace strova::view
