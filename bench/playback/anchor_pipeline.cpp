// The anchor that the playback load is measured against: N channels of one recording
// decoded with libavcodec's native mpeg4 decoder, converted with libswscale to BGR24 (the
// library's flags, SWS_FAST_BILINEAR) into one buffer per decode thread, and copied row by
// row into the channel's area of a screen-sized BGR24 buffer laid out as
// bench_playback_load's windows are (eight columns, each window the picture's size).
// Channels are paced as the library's decode loop paces them: a channel is due once 39 ms
// have passed since its last frame was taken. Each decode thread owns every T-th channel
// and sleeps until its next channel is due. Frames come from the file in memory, split
// once before playing and taken in a loop; there is no network.
// Prints one result line (key=value) on stdout.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDueAfter = std::chrono::milliseconds(39);
constexpr int kBytesPerPixel = 3;

constexpr const char* kUsage =
    "Usage: bench_anchor --file RECORDING.m4v [options]\n"
    "  --channels N        channels to play, 1 to 32 (default 1)\n"
    "  --threads T         decode threads, channel c on thread c mod T (default 1)\n"
    "  --seconds S         length of the measured span (default 10)\n"
    "  --warmup-ms MS      play this long before measuring (default 2000)\n";

struct Options {
  std::string file;
  int channels = 1;
  int threads = 1;
  double seconds = 10.0;
  int warmupMs = 2000;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--file") {
      o->file = value;
    } else if (arg == "--channels") {
      o->channels = std::atoi(value);
    } else if (arg == "--threads") {
      o->threads = std::atoi(value);
    } else if (arg == "--seconds") {
      o->seconds = std::atof(value);
    } else if (arg == "--warmup-ms") {
      o->warmupMs = std::atoi(value);
    } else {
      return false;
    }
  }
  return !o->file.empty() && o->channels >= 1 && o->channels <= 32 && o->threads >= 1 &&
         o->threads <= 32 && o->seconds > 0 && o->seconds <= 3600 && o->warmupMs >= 0;
}

int Fail(const char* message) {
  std::fprintf(stderr, "bench_anchor: %s\n", message);
  return 1;
}

// The recording's frames, each followed by zeroed padding for the decoder's bit reader, in
// one reference-counted block that every packet refers to (so sending one copies nothing).
struct Recording {
  struct Unit {
    size_t offset, size;
  };
  AVBufferRef* block = nullptr;
  std::vector<Unit> units;
  ~Recording() { av_buffer_unref(&block); }
};

bool LoadRecording(const std::string& path, Recording* recording) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (file.empty()) return false;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG4);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (parser == nullptr || context == nullptr) {
    if (parser != nullptr) av_parser_close(parser);
    avcodec_free_context(&context);
    return false;
  }
  std::vector<uint8_t> laid;
  // The input too wants padding past its end.
  std::vector<uint8_t> input(file);
  input.resize(file.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t* cursor = input.data();
  size_t left = file.size();
  for (bool flushing = false;;) {
    uint8_t* unit = nullptr;
    int unitSize = 0;
    const int used = av_parser_parse2(parser, context, &unit, &unitSize, cursor,
                                      static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    cursor += used;
    left -= static_cast<size_t>(used);
    if (unitSize > 0) {
      recording->units.push_back({laid.size(), static_cast<size_t>(unitSize)});
      laid.insert(laid.end(), unit, unit + unitSize);
      laid.insert(laid.end(), AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    if (flushing) break;
    if (left == 0) flushing = true;  // one more call with no input gives the last frame
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
  if (recording->units.empty()) return false;
  recording->block = av_buffer_alloc(laid.size());
  if (recording->block == nullptr) return false;
  std::memcpy(recording->block->data, laid.data(), laid.size());
  return true;
}

// The screen: windows of the picture's size in a grid of at most eight columns.
struct Screen {
  int32_t width = 0, height = 0, columns = 1;
  std::vector<uint8_t> pixels;
  uint8_t* WindowOrigin(int channel, int32_t pictureWidth, int32_t pictureHeight) {
    const size_t x = size_t(channel % columns) * size_t(pictureWidth);
    const size_t y = size_t(channel / columns) * size_t(pictureHeight);
    return pixels.data() + (y * size_t(width) + x) * kBytesPerPixel;
  }
};

struct Channel {
  int number = 0;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;  // made at the first picture, for its size
  int32_t width = 0, height = 0;
  size_t next = 0;
  Clock::time_point lastTaken;
  std::atomic<uint64_t> taken{0}, drawn{0}, failed{0}, copiedBytes{0};
  ~Channel() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
  }
};

bool OpenChannel(Channel* c) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) return false;
  c->decoder = avcodec_alloc_context3(codec);
  c->packet = av_packet_alloc();
  c->frame = av_frame_alloc();
  if (c->decoder == nullptr || c->packet == nullptr || c->frame == nullptr) return false;
  c->decoder->thread_count = 1;  // the library decodes each frame on one thread
  return avcodec_open2(c->decoder, codec, nullptr) == 0;
}

struct DecodeThread {
  std::vector<Channel*> channels;
  std::vector<uint8_t> bgr;  // the converted picture, shared by this thread's channels
};

// Decodes the channel's next frame, converts it and copies it into its window.
void TakeFrame(Channel& c, const Recording& recording, DecodeThread& thread, Screen& screen) {
  const Recording::Unit& unit = recording.units[c.next];
  c.next = (c.next + 1) % recording.units.size();
  c.taken.fetch_add(1, std::memory_order_relaxed);
  c.packet->buf = av_buffer_ref(recording.block);
  if (c.packet->buf == nullptr) {
    c.failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  c.packet->data = recording.block->data + unit.offset;
  c.packet->size = static_cast<int>(unit.size);
  const int sent = avcodec_send_packet(c.decoder, c.packet);
  av_packet_unref(c.packet);
  if (sent < 0 || avcodec_receive_frame(c.decoder, c.frame) < 0) {
    c.failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const AVFrame& f = *c.frame;
  if (c.scaler == nullptr || f.width != c.width || f.height != c.height) {
    sws_freeContext(c.scaler);
    c.width = f.width;
    c.height = f.height;
    c.scaler =
        sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), f.width, f.height,
                       AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  }
  const size_t rowBytes = size_t(f.width) * kBytesPerPixel;
  // Room for libswscale's overshoot past the last row.
  if (c.scaler == nullptr || thread.bgr.size() < rowBytes * size_t(f.height) + 64 ||
      f.width > screen.width || f.height > screen.height) {
    c.failed.fetch_add(1, std::memory_order_relaxed);
    av_frame_unref(c.frame);
    return;
  }
  uint8_t* dest[4] = {thread.bgr.data(), nullptr, nullptr, nullptr};
  int destStrides[4] = {static_cast<int>(rowBytes), 0, 0, 0};
  sws_scale(c.scaler, f.data, f.linesize, 0, f.height, dest, destStrides);
  // The size outlives the frame: unref clears its fields (the copy below read a height of 0
  // and copied nothing once).
  const int32_t width = f.width, height = f.height;
  av_frame_unref(c.frame);
  uint8_t* window = screen.WindowOrigin(c.number, width, height);
  const size_t screenRow = size_t(screen.width) * kBytesPerPixel;
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(window + size_t(y) * screenRow, thread.bgr.data() + size_t(y) * rowBytes, rowBytes);
  }
  c.copiedBytes.fetch_add(uint64_t(height) * rowBytes, std::memory_order_relaxed);
  c.drawn.fetch_add(1, std::memory_order_relaxed);
}

void SleepUntil(Clock::time_point when) {
  // steady_clock is CLOCK_MONOTONIC here; an absolute wait does not drift with late wakes.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  t.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

void RunDecodeThread(DecodeThread& thread, const Recording& recording, Screen& screen,
                     const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    Clock::time_point nextDue = Clock::time_point::max();
    for (Channel* c : thread.channels) {
      // The decode loop reads the clock at each channel it visits.
      const Clock::time_point now = Clock::now();
      if (now - c->lastTaken >= kDueAfter) {
        c->lastTaken = now;
        TakeFrame(*c, recording, thread, screen);
      }
      nextDue = std::min(nextDue, c->lastTaken + kDueAfter);
    }
    SleepUntil(nextDue);
  }
}

struct Counts {
  double cpu = 0;
  Clock::time_point when;
  std::vector<uint64_t> drawn;
  uint64_t taken = 0, failed = 0, copiedBytes = 0;
};

Counts Sample(const std::vector<std::unique_ptr<Channel>>& channels) {
  Counts s;
  s.when = Clock::now();
  s.cpu = ProcessCpuSeconds();
  for (const auto& c : channels) {
    s.drawn.push_back(c->drawn.load(std::memory_order_relaxed));
    s.taken += c->taken.load(std::memory_order_relaxed);
    s.failed += c->failed.load(std::memory_order_relaxed);
    s.copiedBytes += c->copiedBytes.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  Recording recording;
  if (!LoadRecording(o.file, &recording)) return Fail("the recording could not be read or split");

  std::vector<std::unique_ptr<Channel>> channels;
  for (int c = 0; c < o.channels; ++c) {
    channels.push_back(std::make_unique<Channel>());
    channels.back()->number = c;
    if (!OpenChannel(channels.back().get())) return Fail("no mpeg4 decoder");
  }
  // The picture's size, from a throwaway decode of the first frame.
  int32_t width = 0, height = 0;
  {
    Channel probe;
    if (!OpenChannel(&probe)) return Fail("no mpeg4 decoder");
    probe.packet->data = recording.block->data + recording.units[0].offset;
    probe.packet->size = static_cast<int>(recording.units[0].size);
    if (avcodec_send_packet(probe.decoder, probe.packet) < 0 ||
        avcodec_receive_frame(probe.decoder, probe.frame) < 0) {
      return Fail("the first frame does not decode");
    }
    width = probe.frame->width;
    height = probe.frame->height;
  }
  Screen screen;
  screen.columns = std::min(o.channels, 8);
  const int rows = (o.channels + screen.columns - 1) / screen.columns;
  screen.width = std::max(640, screen.columns * width);
  screen.height = std::max(480, rows * height);
  screen.pixels.assign(size_t(screen.width) * size_t(screen.height) * kBytesPerPixel, 0);

  const int threadCount = std::min(o.threads, o.channels);
  std::vector<DecodeThread> threads(static_cast<size_t>(threadCount));
  for (DecodeThread& t : threads) t.bgr.assign(size_t(width) * size_t(height) * 3 + 64, 0);
  const Clock::time_point start = Clock::now();
  for (auto& c : channels) {
    c->lastTaken = start - kDueAfter;  // due at once
    threads[static_cast<size_t>(c->number % threadCount)].channels.push_back(c.get());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  for (DecodeThread& t : threads) {
    running.emplace_back(
        [&t, &recording, &screen, &stop] { RunDecodeThread(t, recording, screen, stop); });
  }

  std::this_thread::sleep_until(start + std::chrono::milliseconds(o.warmupMs));
  const Counts a = Sample(channels);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const Counts b = Sample(channels);
  stop.store(true);
  for (std::thread& t : running) t.join();

  const double span = std::chrono::duration<double>(b.when - a.when).count();
  uint64_t drawn = 0;
  double minFps = 1e9;
  for (size_t c = 0; c < channels.size(); ++c) {
    drawn += b.drawn[c] - a.drawn[c];
    minFps = std::min(minFps, double(b.drawn[c] - a.drawn[c]) / span);
  }
  const uint64_t taken = b.taken - a.taken;
  const double cpu = b.cpu - a.cpu;
  std::printf(
      "channels=%d size=%dx%d threads=%d span_s=%.2f fps_per_channel=%.2f fps_min=%.2f "
      "taken=%" PRIu64 " drawn=%" PRIu64 " failed=%" PRIu64
      " cpu=%.2f cpu_s=%.4f cpu_us_per_frame=%.1f screen_bytes_per_picture=%.0f\n",
      o.channels, width, height, threadCount, span, double(drawn) / span / o.channels, minFps,
      taken, drawn, b.failed - a.failed, 100.0 * cpu / span, cpu,
      taken > 0 ? cpu * 1e6 / double(taken) : 0.0,
      drawn > 0 ? double(b.copiedBytes - a.copiedBytes) / double(drawn) : 0.0);
  std::fflush(stdout);
  return 0;
}
