#pragma once
// Shared by the playback tests of the C functions: recordings made with Debian's ffmpeg and
// its own decode of them, a DVR simulator serving them on 127.0.0.1, a log of every frame
// the decode loop takes, the playback clock held still and stepped, and pictures compared
// by PSNR.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/library_parts.h"
#include "core/library_state.h"
#include "core/playback_clock.h"
#include "peers/program_runner.h"
#include "support/thread_census.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/window_messages.h"
#include "playback/decode_loop.h"
#include "strova.h"

namespace strova::playback_testing {

namespace fs = std::filesystem;
using peers::testing::ProgramRunner;

// The example name of the recorders' documentation, and three more of the same folder form.
constexpr const char* kName25 = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";
constexpr const char* kName12 = "C:\\DVR-MPG4\\2010-08-17\\03\\16-00-00-C03-TNO.avi";
constexpr const char* kNameSameSize = "D:\\DVR-MPG4\\2010-08-18\\05\\09-30-00-C05-MMC.avi";
constexpr const char* kNameCif = "C:\\DVR-MPG4\\2010-08-18\\01\\08-00-00-C01-MSC.avi";
constexpr const char* kNameMissing = "C:\\DVR-MPG4\\2011-01-02\\05\\01-02-03-C05-TNO.avi";

constexpr int kQcifWidth = 176;
constexpr int kQcifHeight = 144;
constexpr int kQcifFrames = 30;  // an I-VOP every 5 frames
constexpr int kCifFrames = 10;
constexpr uint32_t kEndMessage = 0x8123;
constexpr uint32_t kHeldClockStart = 100'000;

using strova::test_support::ThreadCount;

inline size_t OpenDescriptorCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Polls `done` every millisecond for at most `ms`.
template <typename Done>
bool WaitUntil(Done done, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool RunFfmpeg(std::vector<std::string> args, std::string* output) {
  ProgramRunner ffmpeg;
  args.insert(args.begin(), {"-nostdin", "-loglevel", "error", "-y"});
  if (!ffmpeg.Start("/usr/bin/ffmpeg", args)) return false;
  const int status = ffmpeg.Wait(30'000);
  *output = ffmpeg.AllOutput();
  return status == 0;
}

// Planar 4:2:0 frames, each Y then U then V.
struct YuvFrames {
  int width = 0;
  int height = 0;
  std::vector<std::vector<uint8_t>> frames;
};

inline YuvFrames ReadYuvFile(const fs::path& path, int width, int height) {
  YuvFrames out{width, height, {}};
  std::ifstream in(path, std::ios::binary);
  const size_t frameBytes = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<uint8_t> frame(frameBytes);
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frameBytes))) {
    out.frames.push_back(frame);
  }
  return out;
}

// The library's own conversion of a picture for a still or a GDI window: libswscale, fast
// bilinear, no filters, into blue-green-red bytes, rows top first.
inline std::vector<uint8_t> ToBgr(const std::vector<uint8_t>& yuv, int width, int height,
                                  int outWidth, int outHeight) {
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_YUV420P, outWidth, outHeight,
                                       AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr,
                                       nullptr);
  // libswscale may write a little past the end of the last row.
  std::vector<uint8_t> bgr(static_cast<size_t>(outWidth) * 3 * (outHeight + 1) + 64);
  const uint8_t* planes[3] = {yuv.data(), yuv.data() + width * height,
                              yuv.data() + width * height + (width / 2) * (height / 2)};
  const int strides[3] = {width, width / 2, width / 2};
  uint8_t* out[1] = {bgr.data()};
  const int outStrides[1] = {outWidth * 3};
  sws_scale(context, planes, strides, 0, height, out, outStrides);
  sws_freeContext(context);
  bgr.resize(static_cast<size_t>(outWidth) * 3 * outHeight);
  return bgr;
}

// PSNR of two byte images of the same size, 99 dB for identical ones.
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// A 24-bit BMP's pixels as blue-green-red rows, top row first; empty when it is not one.
inline std::vector<uint8_t> ReadBmpBgr(const fs::path& path, int* width, int* height) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return {};
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(file[at]) | (static_cast<uint32_t>(file[at + 1]) << 8) |
           (static_cast<uint32_t>(file[at + 2]) << 16) | (static_cast<uint32_t>(file[at + 3]) << 24);
  };
  const uint32_t offset = u32(10);
  const int w = static_cast<int32_t>(u32(18));
  const int h = static_cast<int32_t>(u32(22));
  const int bits = file[28] | (file[29] << 8);
  if (bits != 24 || w <= 0 || h == 0) return {};
  const int rows = std::abs(h);
  const size_t pitch = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
  if (file.size() < offset + pitch * rows) return {};
  std::vector<uint8_t> bgr;
  for (int y = 0; y < rows; ++y) {
    const int stored = h > 0 ? rows - 1 - y : y;  // positive height: bottom row first
    const uint8_t* row = file.data() + offset + pitch * stored;
    bgr.insert(bgr.end(), row, row + static_cast<size_t>(w) * 3);
  }
  *width = w;
  *height = rows;
  return bgr;
}

// Every frame the decode loop takes, with the pass and the tick it was taken at.
class FrameLog : public playback::FrameObserver {
 public:
  struct Taken {
    int channel;
    uint64_t frame;
    uint32_t now;
    uint64_t pass;
    bool drawn;
  };

  void FrameTaken(int channel, uint64_t frameNumber, uint32_t now, bool drawn) override {
    const uint64_t pass = core::Library().parts->decodeLoop->Passes();
    std::lock_guard lock(mutex_);
    taken_.push_back({channel, frameNumber, now, pass, drawn});
  }

  std::vector<Taken> ForChannel(int channel) {
    std::lock_guard lock(mutex_);
    std::vector<Taken> out;
    for (const Taken& t : taken_) {
      if (t.channel == channel) out.push_back(t);
    }
    return out;
  }

  size_t Count(int channel) { return ForChannel(channel).size(); }

  void Clear() {
    std::lock_guard lock(mutex_);
    taken_.clear();
  }

  static std::vector<uint64_t> Frames(const std::vector<Taken>& taken) {
    std::vector<uint64_t> out;
    for (const Taken& t : taken) out.push_back(t.frame);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Taken> taken_;
};

// The recordings, made once per test program.
struct Recordings {
  fs::path folder;
  YuvFrames qcifReference;  // ffmpeg's decode of the QCIF stream
  std::string error;

  Recordings() = default;
  Recordings(const Recordings&) = delete;
  ~Recordings() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

// Made on the first call from the test thread; removed when the program ends.
inline Recordings& MakeRecordings() {
  static Recordings r;
  static bool made = false;
  if (!made) {
    made = true;
    r.folder = fs::temp_directory_path() / ("strova-playback-" + std::to_string(getpid()));
    fs::create_directories(r.folder);
    const std::string qcif = (r.folder / "qcif30.m4v").string();
    const std::string cif = (r.folder / "cif10.m4v").string();
    const std::string yuv = (r.folder / "qcif30.yuv").string();
    std::string out;
    // A moving test picture, so every frame differs from its neighbours. One thread: the
    // recorders' streams have no video packets, which a threaded encoder would write.
    if (!RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-frames:v", "30", "-threads",
                    "1", "-c:v", "mpeg4", "-bf", "0", "-g", "5", "-q:v", "3", "-f", "m4v", qcif},
                   &out) ||
        !RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25", "-frames:v", "10", "-threads",
                    "1", "-c:v", "mpeg4", "-bf", "0", "-g", "5", "-q:v", "3", "-f", "m4v", cif},
                   &out) ||
        !RunFfmpeg({"-c:v", "mpeg4", "-f", "m4v", "-i", qcif, "-f", "rawvideo", "-pix_fmt",
                    "yuv420p", yuv},
                   &out)) {
      r.error = "ffmpeg failed: " + out;
      return r;
    }
    r.qcifReference = ReadYuvFile(yuv, kQcifWidth, kQcifHeight);
    std::ofstream(r.folder / "index.txt")
        << kName25 << " 25 176x144 qcif30.m4v\n"
        << kName12 << " 12.5 176x144 qcif30.m4v\n"
        << kNameSameSize << " 25 176x144 qcif30.m4v\n"
        << kNameCif << " 25 352x288 cif10.m4v\n";
    std::ofstream(r.folder / "dvr.conf") << "user = admin 1234\n";
  }
  return r;
}

// A DVR simulator serving the recordings, and the library connected and logged in to it.
class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Recordings& r = MakeRecordings();
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.qcifReference.frames.size(), static_cast<size_t>(kQcifFrames));
  }

  void TearDown() override {
    core::ReleasePlaybackClockForTesting();
    if (started_) {
      EXPECT_EQ(C_Strova_Uninit(), 1u);
    }
    dvr_.reset();
  }

  void StartDvr(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--folder", MakeRecordings().folder.string(), "--port", "0",
                                     "--host", "127.0.0.1", "--config",
                                     (MakeRecordings().folder / "dvr.conf").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    dvr_ = std::make_unique<ProgramRunner>();
    ASSERT_TRUE(dvr_->Start(STROVA_DVRSIM_PATH, args));
    port_ = dvr_->ListeningPort();
    ASSERT_NE(port_, 0) << dvr_->AllOutput();
  }

  // Init with the display mode, the frame log attached, connected and logged in.
  void StartLibrary(int32_t displayMode = 1) {
    ASSERT_EQ(C_Strova_Init(0, displayMode), 1u);
    started_ = true;
    log_.Clear();
    core::Library().parts->decodeLoop->SetFrameObserver(&log_);
    ASSERT_EQ(C_ConnectUser2("127.0.0.1", port_), 1u) << dvr_->AllOutput();
    char user[] = "admin";
    char password[] = "1234";
    ASSERT_EQ(C_LoginDVRServer(user, password), 1u);
  }

  void StopLibrary() {
    ASSERT_EQ(C_Strova_Uninit(), 1u);
    started_ = false;
  }

  playback::ChannelContext& Channel(int c) { return *core::Library().channels[c]; }
  playback::DecodeLoop& Loop() { return *core::Library().parts->decodeLoop; }

  // Every decode thread has run a whole pass that began after now: each has seen whatever
  // was changed before the call.
  void Settle() { ASSERT_TRUE(Loop().RunPassesAndWait(5000)); }

  void Step(uint32_t ms) {
    core::StepPlaybackClockForTesting(ms);
    Settle();
  }

  void WaitQueued(int c, int frames) {
    ASSERT_TRUE(WaitUntil([&] { return Channel(c).buffers.QueuedCount() >= frames; }))
        << "channel " << c << " holds " << Channel(c).buffers.QueuedCount();
  }

  void WaitTaken(int c, size_t count) {
    ASSERT_TRUE(WaitUntil([&] { return log_.Count(c) >= count; }))
        << "channel " << c << " took " << log_.Count(c) << " frames, not " << count;
  }

  std::unique_ptr<ProgramRunner> dvr_;
  uint16_t port_ = 0;
  FrameLog log_;
  bool started_ = false;
};

// The same with the DVR simulator running and the library logged in to it before each test.
class ConnectedPlaybackTest : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    if (HasFatalFailure()) return;
    StartDvr();
    if (HasFatalFailure()) return;
    StartLibrary();
  }
};

}  // namespace strova::playback_testing
