// What the memory traffic of playback costs on this machine, before any decoding: per frame
// and channel, read the reference picture, write the next picture, copy it out to the
// channel's output picture and copy a shared BGR24 picture into the channel's window on a
// screen laid out like bench_playback_load's. Channels are paced like the decode loop: a
// pass over all channels every millisecond, each due every 40 ms, at most one frame each.
// Reports the process's CPU time per second (100 = one processor) for the millisecond passes
// alone, with the pictures, and with the pictures and the screen, so the share of each can
// be read off.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int channels = 32;
  int width = 352, height = 288;
  double seconds = 5.0;
  int intervalMs = 40;
};

struct Result {
  long frames = 0;
  double cpuPercent = 0;
  double microsecondsPerFrame = 0;
  uint64_t checksum = 0;
};

enum class Work { kPassesOnly, kPictures, kPicturesAndScreen };

Result Run(const Options& o, Work work) {
  const bool withScreen = work == Work::kPicturesAndScreen;
  const size_t pictureBytes = size_t(o.width) * o.height * 3 / 2;
  const int columns = std::min(o.channels, 8);
  const int rows = (o.channels + columns - 1) / columns;
  const size_t screenPitch = size_t(std::max(640, columns * o.width)) * 3;
  const size_t rowBytes = size_t(o.width) * 3;
  std::vector<uint8_t> screen(screenPitch * size_t(std::max(480, rows * o.height)), 0);
  std::vector<uint8_t> dib(rowBytes * o.height, 0x5a);
  std::vector<std::vector<uint8_t>> reference(o.channels, std::vector<uint8_t>(pictureBytes, 1));
  std::vector<std::vector<uint8_t>> current(o.channels, std::vector<uint8_t>(pictureBytes, 1));
  std::vector<std::vector<uint8_t>> output(o.channels, std::vector<uint8_t>(pictureBytes, 1));
  std::vector<double> due(o.channels);
  for (int c = 0; c < o.channels; ++c) due[c] = double(c) * o.intervalMs / o.channels;

  uint64_t sum = 0;
  Result r;
  const Clock::time_point start = Clock::now();
  const double cpuBefore = ProcessCpuSeconds();
  for (;;) {
    const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (now >= o.seconds * 1000) break;
    for (int c = 0; c < o.channels; ++c) {
      if (work == Work::kPassesOnly || now < due[c]) continue;
      due[c] += o.intervalMs;
      const uint8_t* ref = reference[c].data();
      for (size_t i = 0; i < pictureBytes; i += 64) sum += ref[i];
      std::memset(current[c].data(), int(r.frames & 0xff), pictureBytes);
      std::memcpy(output[c].data(), current[c].data(), pictureBytes);
      if (withScreen) {
        const size_t x = size_t(c % columns) * o.width, y = size_t(c / columns) * o.height;
        for (int row = 0; row < o.height; ++row) {
          std::memcpy(&screen[(y + row) * screenPitch + x * 3], &dib[row * rowBytes], rowBytes);
        }
      }
      std::swap(reference[c], current[c]);
      ++r.frames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  r.cpuPercent = cpu / o.seconds * 100;
  r.microsecondsPerFrame = r.frames > 0 ? cpu / double(r.frames) * 1e6 : 0;
  r.checksum = sum;  // printed, so the reads stay
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--channels") {
      o.channels = std::atoi(argv[i + 1]);
    } else if (arg == "--size") {
      if (std::sscanf(argv[i + 1], "%dx%d", &o.width, &o.height) != 2) o.width = 0;
    } else if (arg == "--seconds") {
      o.seconds = std::atof(argv[i + 1]);
    } else {
      o.channels = 0;
    }
  }
  if ((argc - 1) % 2 != 0 || o.channels < 1 || o.channels > 32 || o.width < 16 ||
      o.height < 16 || o.width % 2 != 0 || o.height % 2 != 0 || o.seconds <= 0 ||
      o.seconds > 600) {
    std::fputs("Usage: bench_memory_floor [--channels 1..32] [--size WxH] [--seconds S]\n",
               stderr);
    return 2;
  }
  constexpr const char* kNames[] = {"passes", "pictures", "pictures+screen"};
  for (const Work work : {Work::kPassesOnly, Work::kPictures, Work::kPicturesAndScreen}) {
    const Result r = Run(o, work);
    std::printf("size=%dx%d channels=%d work=%s frames=%ld fps=%.1f cpu=%.1f us_per_frame=%.1f"
                " check=%llu\n",
                o.width, o.height, o.channels, kNames[static_cast<int>(work)], r.frames,
                double(r.frames) / o.seconds, r.cpuPercent, r.microsecondsPerFrame,
                static_cast<unsigned long long>(r.checksum));
  }
  return 0;
}
