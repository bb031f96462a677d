/*
 * Loads a folder of recordings and answers date and name queries on them. LoadRecordingFolder
 * reads the index line by line: ParseIndexLine splits the text, MakeRecording checks it and cuts
 * the stream into access units, and Add files the result in date order. DayValues depends on that
 * order. Pointers from Find and Select point into the vector, so a later Add can invalidate them.
 */
#include "peers/recording_catalog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <tuple>

namespace strova::peers {
namespace {

// The date leads, so recordings of one day stand side by side, which DayValues needs.
auto SortKey(const Recording& r) {
  const auto& f = r.fields;
  return std::make_tuple(f.year, f.month, f.day, f.hour, f.minute, f.second, f.recording_channel,
                         f.disk_index, f.type_index);
}

// Index entries stay inside the folder, so a folder can be moved or copied whole.
bool IsPlainRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::stringstream parts(path);
  std::string part;
  // Compares whole parts: "a/../b" is refused, "a..b/c" is not.
  while (std::getline(parts, part, '/')) {
    if (part == "..") return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), so an empty file counts as read.
  return !in.bad();
}

}  // namespace

uint16_t Recording::Seconds() const {
  // Written as a negation so that a NaN rate also gives 0. Otherwise 63 frames at 25 a second are
  // 2.52 s and give 3.
  if (!(frame_rate > 0)) return 0;
  const double seconds = std::round(FrameCount() / frame_rate);
  return seconds >= 65535.0 ? 65535 : static_cast<uint16_t>(seconds);
}

bool RecordingBefore(const Recording& a, const Recording& b) { return SortKey(a) < SortKey(b); }

bool RecordingCatalog::Add(Recording recording) {
  for (const Recording& r : recordings_) {
    if (r.fields == recording.fields) return false;
  }
  // Inserting at the upper bound keeps the vector sorted without sorting it again.
  const auto at =
      std::upper_bound(recordings_.begin(), recordings_.end(), recording, RecordingBefore);
  recordings_.insert(at, std::move(recording));
  return true;
}

const Recording* RecordingCatalog::Find(const dvr::OpenRecordingRequest& q) const {
  const playback::RecordingFields wanted{q.recording_channel,
                                         q.disk_index,
                                         q.type_index,
                                         q.year,
                                         q.month,
                                         q.day,
                                         q.hour,
                                         q.minute,
                                         q.second};
  for (const Recording& r : recordings_) {
    if (r.fields == wanted) return &r;
  }
  return nullptr;
}

std::vector<uint32_t> RecordingCatalog::DayValues(size_t limit) const {
  std::vector<uint32_t> days;
  for (const Recording& r : recordings_) {
    const uint32_t value = DayValue(r.fields.year, r.fields.month, r.fields.day);
    if (days.empty() || days.back() != value) days.push_back(value);  // sorted by date
  }
  if (days.size() > limit) days.resize(limit);
  return days;
}

std::vector<const Recording*> RecordingCatalog::Select(const DaySelector& selector) const {
  std::vector<const Recording*> out;
  for (const Recording& r : recordings_) {
    if (selector.Matches(r.fields)) out.push_back(&r);
  }
  return out;
}

std::optional<IndexLine> ParseIndexLine(const std::string& text, std::string& error) {
  error.clear();
  std::istringstream in(text);
  IndexLine line;
  std::string size;
  // An empty error together with no result tells the caller to skip the line; a bad line sets
  // error.
  if (!(in >> line.name) || line.name[0] == '#') return std::nullopt;
  std::string rate;
  if (!(in >> rate >> size >> line.stream_file)) {
    error = "expected: <recording name> <frame rate> <width>x<height> <stream file>";
    return std::nullopt;
  }
  std::string rest;
  if (in >> rest) {
    error = "unexpected text after the stream file";
    return std::nullopt;
  }
  char* end = nullptr;
  line.frame_rate = std::strtod(rate.c_str(), &end);
  // The text must be used up to its end, so "25fps" fails. The negated comparison also refuses
  // "nan".
  if (end == rate.c_str() || *end != 0 || !(line.frame_rate > 0) || line.frame_rate > 1000) {
    error = "frame rate must be a number above 0 and at most 1000";
    return std::nullopt;
  }
  unsigned w = 0, h = 0;
  char x = 0, tail = 0;
  // Exactly three conversions mean nothing follows the height: "704x576" gives 3, "704x576p" gives
  // 4 and is refused.
  if (std::sscanf(size.c_str(), "%u%c%u%c", &w, &x, &h, &tail) != 3 || x != 'x' || w == 0 ||
      h == 0 || w > 4096 || h > 4096) {
    error = "size must be <width>x<height>, each 1 to 4096";
    return std::nullopt;
  }
  line.width = w;
  line.height = h;
  return line;
}

std::string FormatIndexLine(const IndexLine& line) {
  std::ostringstream out;
  out << line.name << ' ' << line.frame_rate << ' ' << line.width << 'x' << line.height << ' '
      << line.stream_file;
  return out.str();
}

// The stream must not be null. The name and the path are checked before it is touched, which
// LoadRecordingFolder relies on for a refused path.
std::optional<Recording> MakeRecording(const IndexLine& line,
                                       std::shared_ptr<const std::vector<uint8_t>> stream,
                                       std::string& error) {
  const auto fields = playback::ParseRecordingName(line.name.c_str());
  if (!fields) {
    error = "not a recording name of the form C:\\DVR-MPG4\\YYYY-MM-DD\\CC\\hh-mm-ss-CCC-TYP.avi";
    return std::nullopt;
  }
  if (!IsPlainRelativePath(line.stream_file)) {
    error = "the stream file must be a relative path inside the folder";
    return std::nullopt;
  }
  Recording r;
  r.fields = *fields;
  r.frame_rate = line.frame_rate;
  r.width = line.width;
  r.height = line.height;
  r.stream_file = line.stream_file;
  r.units = decoder::SplitAccessUnits(stream->data(), stream->size());
  for (const auto& unit : r.units) {
    if (unit.size > dvr::kMaxFrameLength) {
      error = "an access unit is larger than a frame may be (393,190 bytes)";
      return std::nullopt;
    }
  }
  if (r.units.empty()) {
    error = "the stream holds no picture";
    return std::nullopt;
  }
  // Moved last, because the units above were cut from it; they hold offsets into these bytes.
  r.stream = std::move(stream);
  return r;
}

// Stops at the first problem; recordings added before it stay in the catalog.
bool LoadRecordingFolder(const std::string& dir, RecordingCatalog& catalog, std::string& error) {
  const std::string index_path = dir + "/" + kIndexFileName;
  std::ifstream in(index_path);
  if (!in) {
    error = index_path + ": cannot be read";
    return false;
  }
  // Keyed by file name, so a stream named on several lines is read once and shared.
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> streams;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    std::string problem;
    const auto line = ParseIndexLine(text, problem);
    const std::string where = index_path + ":" + std::to_string(number) + ": ";
    if (!line) {
      if (problem.empty()) continue;
      error = where + problem;
      return false;
    }
    auto& stream = streams[line->stream_file];
    if (!stream && IsPlainRelativePath(line->stream_file)) {
      auto bytes = std::make_shared<std::vector<uint8_t>>();
      if (!ReadFile(dir + "/" + line->stream_file, *bytes)) {
        error = where + line->stream_file + ": cannot be read";
        return false;
      }
      stream = std::move(bytes);
    }
    // Reached when the path was refused and no file was opened. The empty stream lets
    // MakeRecording run and word the error itself.
    if (!stream) stream = std::make_shared<std::vector<uint8_t>>();
    auto recording = MakeRecording(*line, stream, problem);
    if (!recording) {
      error = where + problem;
      return false;
    }
    if (!catalog.Add(std::move(*recording))) {
      error = where + "the recording is listed twice";
      return false;
    }
  }
  return true;
}

}  // namespace strova::peers
