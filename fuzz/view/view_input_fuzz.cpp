// strova-view's readers of outside input: the configuration file, typed commands, play
// items and recording names, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "interactive_command.h"
#include "recording_entry.h"
#include "view_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  strova::view::ViewOptions options;
  std::string error;
  strova::view::ApplyConfigText(text, "fuzz.conf", &options, &error);
  strova::view::ParseInteractiveCommand(text, 32, &error);
  if (auto item = strova::view::ParsePlayItem(text, &error)) {
    strova::view::SelectRecording(*item, {strova::view::RecordingEntry{}});
  }
  if (auto entry = strova::view::ParseRecordingName(text)) {
    if (strova::view::RecordingName(*entry) != text) __builtin_trap();  // names round-trip
  }
  if (size >= strova::view::kEntryBytes) strova::view::RecordingName(strova::view::DecodeEntry(data));
  return 0;
}
