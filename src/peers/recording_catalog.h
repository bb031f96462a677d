#pragma once
// The recordings a simulated DVR serves: each one's name fields, frame rate, picture size and
// its MPEG-4 Part 2 stream cut into access units (one VOP each, headers attached to the VOP
// that follows them).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder/access_units.h"
#include "dvr/query_messages.h"
#include "peers/peer_messages.h"
#include "playback/recording_name.h"

namespace strova::peers {

struct Recording {
  playback::RecordingFields fields;
  double frame_rate = 25.0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string stream_file;  // as the index names it
  // Several recordings may share one stream.
  std::shared_ptr<const std::vector<uint8_t>> stream;
  std::vector<decoder::AccessUnit> units;

  uint32_t FrameCount() const { return static_cast<uint32_t>(units.size()); }
  const uint8_t* FrameData(uint32_t index) const { return stream->data() + units[index].offset; }
  uint32_t FrameSize(uint32_t index) const { return static_cast<uint32_t>(units[index].size); }
  // Whole seconds, saturated to 16 bits.
  uint16_t Seconds() const;
  RecordingEntry Entry() const { return RecordingEntry{fields, Seconds()}; }
};

// Orders by date and time, then recording channel, disk and type.
bool RecordingBefore(const Recording& a, const Recording& b);

class RecordingCatalog {
 public:
  // False (and nothing added) when another recording has the same name.
  bool Add(Recording recording);

  size_t size() const { return recordings_.size(); }
  const Recording& at(size_t i) const { return recordings_[i]; }

  // The recording that an open request names, or null.
  const Recording* Find(const dvr::OpenRecordingRequest& request) const;
  // Distinct day values in ascending order, at most `limit` (the earliest ones).
  std::vector<uint32_t> DayValues(size_t limit) const;
  // The recordings that the selector matches, in catalogue order.
  std::vector<const Recording*> Select(const DaySelector& selector) const;

 private:
  std::vector<Recording> recordings_;  // kept sorted
};

// One line of the index file: "<name> <frame rate> <width>x<height> <stream file>".
struct IndexLine {
  std::string name;  // the 46-character recording name
  double frame_rate = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string stream_file;
};

inline constexpr const char* kIndexFileName = "index.txt";

// Parses one line; nothing for a line that is blank or a comment ('#'). On a bad line sets
// `error` and returns nothing.
std::optional<IndexLine> ParseIndexLine(const std::string& line, std::string& error);
std::string FormatIndexLine(const IndexLine& line);

// Reads DIR/index.txt and every stream it names. False with a message naming the file and
// line on the first problem.
bool LoadRecordingFolder(const std::string& dir, RecordingCatalog& catalog, std::string& error);

// A recording from an index line and stream bytes already in memory.
std::optional<Recording> MakeRecording(const IndexLine& line,
                                       std::shared_ptr<const std::vector<uint8_t>> stream,
                                       std::string& error);

}  // namespace strova::peers
