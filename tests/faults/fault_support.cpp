/*
 * Makes test recordings with ffmpeg, decodes them with the library's own decoder and reduces each
 * resulting picture to a hash of its BMP still. StillOf hashes a still saved by the running
 * library the same way, so a test checks a live picture with a set lookup. The hashes agree only
 * while both sides write their stills alike. MakeRecordings must come first, because
 * DecodeReference reads the streams it leaves in the folder. Stills pass through a scratch file
 * that is overwritten each time, so simultaneous callers need different paths.
 */
#include "fault_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "decoder/access_units.h"
#include "decoder/decoder.h"
#include "decoder/picture.h"
#include "strova.h"
#include "video/picture_view.h"
#include "video/still_capture.h"

extern "C" {
#include <libswscale/swscale.h>
}

extern char** environ;

namespace strova::faults {
namespace fs = std::filesystem;

// The condition is tested before the clock, so one that already holds succeeds even with `ms` 0.
// The limit does not interrupt `done`: a slow call runs to its end first.
bool WaitUntil(int ms, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

// Runs ffmpeg with fixed arguments; at most 60 s.
bool RunFfmpeg(std::vector<std::string> args, std::string& error) {
  args.insert(args.begin(), "ffmpeg");
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    error = "cannot run ffmpeg";
    return false;
  }
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // With WNOHANG, waitpid returns 0 as long as the child runs, which leaves room to check the
  // deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      error = "ffmpeg took too long";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The exit code means something only after a normal exit, so death by a signal is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "ffmpeg failed";
    return false;
  }
  return true;
}

}  // namespace

// Stops at the first recording that fails: `made` then holds the earlier ones and dvr.conf is not
// written.
bool MakeRecordings(const fs::path& folder, int count, int frames, int gop,
                    std::vector<TestRecording>& made, std::string& error,
                    const std::string& extraConfig) {
  fs::create_directories(folder);
  std::ofstream index(folder / "index.txt");
  made.clear();
  for (int c = 0; c < count; ++c) {
    TestRecording r;
    r.channel = c;
    char name[64];
    std::snprintf(name, sizeof name, "C:\\DVR-MPG4\\2010-08-17\\%02d\\15-13-12-C%02d-ALC.avi", c, c);
    r.name = name;
    r.file = "ch" + std::to_string(c) + ".m4v";
    r.frames = frames;
    // A different hue for every channel, so that one channel's frame in another's picture
    // is caught.
    const std::string source = "testsrc2=size=176x144:rate=25,hue=h=" + std::to_string(c * 41);
    // The hue angle grows by 41 degrees a channel, so channel 7 gets 287, still short of a full
    // turn. No B-frames (-bf 0) keeps decoding order equal to display order. The "file:" prefix
    // stops ffmpeg from taking a colon in the path for a protocol.
    if (!RunFfmpeg({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    source, "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v",
                    "mpeg4", "-threads", "1", "-flags", "+bitexact", "-bf", "0", "-g",
                    std::to_string(gop), "-q:v", "3", "-f", "m4v",
                    "file:" + (folder / r.file).string()},
                   error)) {
      return false;
    }
    // The rate and size written here must agree with the ffmpeg source above.
    index << r.name << " 25 176x144 " << r.file << "\n";
    made.push_back(r);
  }
  std::ofstream(folder / "dvr.conf") << "user = admin 1234\n" << extraConfig;
  return true;
}

// FNV-1a over the bytes, wrapping at 64 bits. A file that is missing or empty yields the starting
// value, not an error.
uint64_t HashFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  uint64_t h = 0xcbf29ce484222325ull;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
    h = (h ^ static_cast<uint8_t>(*it)) * 0x100000001b3ull;
  }
  return h;
}

namespace {

// The view borrows the picture's planes without copying them, so the picture must outlive the
// capture. Returns 0 when the capture fails.
uint64_t StillHashOf(const decoder::Picture& picture, const fs::path& scratch) {
  video::PictureView view;
  for (int i = 0; i < 4; ++i) {
    view.planes[i] = picture.planes[i];
    view.strides[i] = picture.strides[i];
  }
  view.width = picture.width;
  view.height = picture.height;
  video::StillSource source{true, true, picture.width, picture.height, &view};
  // The renderer's scaler flags, as the library's own stills use.
  if (video::CaptureStillBmp(0, 1, source, SWS_FAST_BILINEAR, scratch.c_str()) != 1) return 0;
  return HashFile(scratch);
}

}  // namespace

// Hashes are added to `reference.frames` without clearing it. False when the stream is empty, the
// picture or decoder cannot be set up, or no unit decodes.
bool DecodeReference(const fs::path& stream, int width, int height, const fs::path& scratch,
                     ReferencePictures& reference) {
  std::ifstream in(stream, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  decoder::DecoderGlobalInit();
  decoder::Picture picture{};
  decoder::PictureAlloc(&picture, 0, width, height);
  if (!decoder::PictureHasPlanes(picture)) return false;
  // Has to be taken before the first decode, which writes into this same picture.
  reference.blank = StillHashOf(picture, scratch);
  decoder::DecoderHandle handle{};
  handle.width = width;
  handle.height = height;
  if (decoder::DecoderOpen(&handle) < 0) {
    decoder::PictureFree(&picture);
    return false;
  }
  // Units are offsets into `bytes`, not copies. One that fails to decode adds no hash, and equal
  // pictures share one entry.
  for (const decoder::AccessUnit& unit : decoder::SplitAccessUnits(bytes.data(), bytes.size())) {
    uint32_t used = 0;
    if (decoder::DecoderDecode(&handle, &picture, &used, bytes.data() + unit.offset,
                               static_cast<uint32_t>(unit.size)) >= 0) {
      reference.frames.insert(StillHashOf(picture, scratch));
    }
  }
  decoder::DecoderClose(&handle);
  decoder::PictureFree(&picture);
  fs::remove(scratch);
  return !reference.frames.empty();
}

std::optional<uint64_t> StillOf(int channel, const fs::path& scratch) {
  // Without this, a still left by an earlier call could be hashed as the current one.
  fs::remove(scratch);
  if (C_Strova_CapImageBmp(channel, scratch.c_str()) != 1) return std::nullopt;
  std::error_code error;
  if (!fs::exists(scratch, error)) return std::nullopt;
  return HashFile(scratch);
}

uint16_t FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still 0, so the system picks a free one, and getsockname reads back which.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace strova::faults
