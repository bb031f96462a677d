#pragma once
// A small folder of recordings for trying the DVR simulator and for tests: several channels
// and days, CIF and D1, made with ffmpeg's native MPEG-4 Part 2 encoder from moving test
// sources.
#include <string>
#include <vector>

#include "peers/recording_catalog.h"

namespace strova::peers {

// The recordings the sample set holds, with the lavfi source of each and its frame count.
struct SampleRecording {
  IndexLine line;
  std::string source;  // lavfi filter description
  int frames = 0;
};

std::vector<SampleRecording> SampleRecordingSet();

// Creates DIR if needed, encodes every sample into it and writes DIR/index.txt. Runs the
// `ffmpeg` found on PATH directly (no shell). False with a message on the first failure.
bool MakeSampleRecordings(const std::string& dir, std::string& error);

}  // namespace strova::peers
