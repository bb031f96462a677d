#pragma once
// What the end-to-end fault tests share: recordings made with ffmpeg, the pictures our own
// decoder makes of them (as the BMP stills the library would save), a still of a channel,
// and bounded waits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace strova::faults {

using Clock = std::chrono::steady_clock;

inline int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `done` every 5 ms for at most `ms`.
bool WaitUntil(int ms, const std::function<bool()>& done);

struct TestRecording {
  int channel = 0;           // the recording's own channel, also the library channel used
  std::string name;          // "C:\DVR-MPG4\2010-08-17\0C\15-13-12-C0C-ALC.avi"
  std::string file;          // stream file name inside the folder
  int width = 176, height = 144;
  int frames = 0;
};

// Makes `count` recordings of distinct pictures (channels 0..count-1, `frames` frames each,
// an intra frame every `gop` frames) in `folder` with an index.txt and a dvr.conf with user
// admin/1234 plus `extraConfig`. False with `error` set when ffmpeg fails.
bool MakeRecordings(const std::filesystem::path& folder, int count, int frames, int gop,
                    std::vector<TestRecording>& made, std::string& error,
                    const std::string& extraConfig = "");

// Hashes of the BMP still of every picture our decoder makes of the stream.
struct ReferencePictures {
  std::unordered_set<uint64_t> frames;
  uint64_t blank = 0;  // the still of an opened channel before its first picture
};
bool DecodeReference(const std::filesystem::path& stream, int width, int height,
                     const std::filesystem::path& scratch, ReferencePictures& reference);

// The hash of the still C_Strova_CapImageBmp saves of `channel` now; nothing when the call
// fails or writes no file.
std::optional<uint64_t> StillOf(int channel, const std::filesystem::path& scratch);

uint64_t HashFile(const std::filesystem::path& file);

// A free UDP port on 127.0.0.1 (free when asked: bind it soon).
uint16_t FreeUdpPort();

}  // namespace strova::faults
