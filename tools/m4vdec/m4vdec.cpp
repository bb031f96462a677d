// strova-m4vdec: decodes a raw MPEG-4 Part 2 stream (.m4v) into raw YUV 4:2:0 frames.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/access_units.h"
#include "decoder/decoder.h"
#include "decoder/dsp/dsp_table.h"

namespace {

using strova::decoder::Picture;

constexpr const char* kUsage =
    "Usage: strova-m4vdec INPUT.m4v --size WxH [options]\n"
    "Decodes a raw MPEG-4 Part 2 elementary stream with the library's decoder and writes\n"
    "the pictures as raw planar YUV 4:2:0 (I420), one frame after another.\n"
    "\n"
    "  --size WxH                picture size of the stream, e.g. 352x288 (required)\n"
    "  -o FILE                   write the decoded frames to FILE (default: decode only)\n"
    "  --dsp plain|sse2|avx2     use at most these kernels (default: the best the processor has)\n"
    "  --bench                   print frames per second on stdout instead of progress\n"
    "  -h, --help                this text\n"
    "\n"
    "Progress and decode errors go to stderr. Exit status: 0 every frame decoded, 1 a file\n"
    "could not be read or written or a frame failed, 2 a bad option.\n";

// Returns the exit status for a bad option, so main can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "strova-m4vdec: %s\nTry 'strova-m4vdec --help'.\n", message.c_str());
  return 2;
}

bool ParseSize(const char* text, int* width, int* height) {
  // Both numbers must be read and be positive: "352x288" gives 352 and 288, while "352" or "0x288"
  // is refused. The outputs may be written even on failure, so callers must not use them then.
  return std::sscanf(text, "%dx%d", width, height) == 2 && *width > 0 && *height > 0;
}

}  // namespace

// Checks the options first, then loads the stream, picks the kernels, opens the decoder and
// decodes one access unit after another. A failed unit does not end the run; it only changes the
// exit status.
int main(int argc, char** argv) {
  const char* input = nullptr;
  const char* output = nullptr;
  const char* dsp = nullptr;
  int width = 0;
  int height = 0;
  bool bench = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option that takes a value matches only if one follows. A trailing "-o" falls through the
    // branches below to the "missing value" message.
    if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--size" && i + 1 < argc) {
      if (!ParseSize(argv[++i], &width, &height)) {
        return Fail(std::string("bad size '") + argv[i] + "' (expected WxH, e.g. 352x288)");
      }
    } else if (arg == "--dsp" && i + 1 < argc) {
      dsp = argv[++i];
    } else if (arg == "--bench") {
      bench = true;
    } else if (input == nullptr && arg[0] != '-') {
      input = argv[i];
    } else if (arg[0] != '-') {
      return Fail("more than one input file: " + arg);
    } else if (arg == "-o" || arg == "--size" || arg == "--dsp") {
      return Fail("missing value for " + arg);
    } else {
      return Fail("unknown option: " + arg);
    }
  }
  if (input == nullptr) return Fail("no input file");
  // ParseSize never accepts 0, so a width of 0 means --size was not given.
  if (width == 0) return Fail("--size WxH is needed");
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "strova-m4vdec: cannot read %s\n", input);
    return 1;
  }
  // The whole stream stays in memory, because the access units are offsets into it. The extra
  // parentheses keep this from being read as a function declaration.
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());

  strova::decoder::DecoderGlobalInit();
  if (dsp != nullptr) {
    const std::string name = dsp;
    uint32_t mask = 0;
    if (name == "plain") mask = strova::decoder::kDspMaskPlain;
    if (name == "sse2") mask = strova::decoder::kDspMaskSse2;
    if (name == "avx2") mask = strova::decoder::kDspMaskAvx2;
    // No name matched, as 0 stands for no choice.
    if (mask == 0) {
      std::fprintf(stderr, "strova-m4vdec: unknown --dsp '%s' (plain, sse2, avx2)\n", dsp);
      return 2;
    }
    // Comes after the global init so that the kernels asked for are chosen last.
    strova::decoder::DspInit(mask);
  }

  strova::decoder::DecoderHandle handle{};
  handle.width = width;
  handle.height = height;
  int32_t result = strova::decoder::DecoderOpen(&handle);
  if (result != 0) {
    std::fprintf(stderr, "strova-m4vdec: %s: cannot open a %dx%d decoder (result %d)\n", input,
                 width, height, result);
    return 1;
  }
  Picture picture{};
  strova::decoder::PictureAlloc(&picture, 0, width, height);

  std::FILE* out = nullptr;
  if (output != nullptr) {
    out = std::fopen(output, "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "strova-m4vdec: cannot write %s\n", output);
      return 1;
    }
  }
  const auto units = strova::decoder::SplitAccessUnits(stream.data(), stream.size());
  // For 352x288 this is 101,376 bytes of luma and 25,344 for each chroma plane, 152,064 per frame.
  // The casts make the products size_t rather than int.
  const size_t luma = size_t(width) * height;
  const size_t chroma = size_t(width / 2) * (height / 2);
  int frames = 0;
  int failures = 0;
  // Started after reading and splitting, so the rate covers decoding and, with -o, writing the
  // frames.
  const auto begin = std::chrono::steady_clock::now();
  for (size_t n = 0; n < units.size(); ++n) {
    uint32_t used = 0;
    result =
        strova::decoder::DecoderDecode(&handle, &picture, &used, stream.data() + units[n].offset,
                                       static_cast<uint32_t>(units[n].size));
    // Only negative results are errors. The unit is skipped and writes nothing, so the output then
    // has fewer frames than the stream has units.
    if (result < 0) {
      ++failures;
      std::fprintf(stderr, "\nstrova-m4vdec: %s: unit %zu at byte %zu: result %d\n", input, n,
                   units[n].offset, result);
      continue;
    }
    ++frames;
    if (out != nullptr) {
      // Each plane is written as one block, which relies on its rows lying next to each other
      // without padding.
      std::fwrite(picture.planes[0], 1, luma, out);
      std::fwrite(picture.planes[1], 1, chroma, out);
      std::fwrite(picture.planes[2], 1, chroma, out);
    }
    // Rewrites one line every 25 frames and at the last unit: 60 good units show 25, 50 and 60.
    if (!bench && (frames % 25 == 0 || n + 1 == units.size())) {
      std::fprintf(stderr, "\r%s: %d frames", input, frames);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!bench) std::fprintf(stderr, "\n");
  if (bench) {
    std::printf("%s: %d frames in %.3f s: %.1f frames/s\n", input, frames, seconds,
                seconds > 0 ? frames / seconds : 0.0);
  }
  // Closing flushes what is still buffered, so a write error may show up only here.
  if (out != nullptr && std::fclose(out) != 0) {
    std::fprintf(stderr, "strova-m4vdec: cannot write %s\n", output);
    return 1;
  }
  strova::decoder::PictureFree(&picture);
  strova::decoder::DecoderClose(&handle);
  return failures == 0 ? 0 : 1;
}
