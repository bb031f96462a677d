#pragma once
// Channel records over one frame block, each with a decoder handle and a picture record, and
// the QCIF fixture's frames: what the decode-loop tests play.
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "decoder/access_units.h"
#include "decoder/aligned_alloc.h"
#include "decoder/decoder.h"
#include "playback/channel_context.h"

namespace strova::playback::testing {

// Three QCIF frames (an I-VOP with its headers, then two P-VOPs) from the native encoder.
inline std::vector<std::vector<uint8_t>> FixtureFrames() {
  std::ifstream in(STROVA_PLAYBACK_FIXTURES "/qcif_3frames.m4v", std::ios::binary);
  std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  for (const decoder::AccessUnit& unit : decoder::SplitAccessUnits(stream.data(), stream.size())) {
    frames.emplace_back(stream.data() + unit.offset, stream.data() + unit.offset + unit.size);
  }
  return frames;
}

class TestChannels {
 public:
  explicit TestChannels(int count) : block_(static_cast<size_t>(count) * kChannelRegionBytes) {
    decoder::DecoderGlobalInit();
    for (int c = 0; c < count; ++c) {
      channels_.push_back(std::make_unique<ChannelContext>(
          static_cast<uint8_t>(c), block_.data() + c * kChannelRegionBytes));
      ChannelContext& ch = *channels_.back();
      ch.decoderHandle = static_cast<decoder::DecoderHandle*>(
          decoder::AlignedAlloc(sizeof(decoder::DecoderHandle), 64));
      ch.picture =
          static_cast<decoder::Picture*>(decoder::AlignedAlloc(sizeof(decoder::Picture), 64));
    }
  }
  ~TestChannels() {
    for (auto& ch : channels_) {
      if (ch->decoderOpen.load() != 0) {
        decoder::PictureFree(ch->picture);
        decoder::DecoderClose(ch->decoderHandle);
      }
      decoder::AlignedFree(ch->decoderHandle);
      decoder::AlignedFree(ch->picture);
    }
  }
  TestChannels(const TestChannels&) = delete;
  TestChannels& operator=(const TestChannels&) = delete;

  ChannelContext* operator[](int c) { return channels_[static_cast<size_t>(c)].get(); }
  std::vector<ChannelContext*> Pointers() const {
    std::vector<ChannelContext*> pointers;
    for (const auto& ch : channels_) pointers.push_back(ch.get());
    return pointers;
  }

  // What a successful open of the fixture leaves: decoder open, picture allocated, playing,
  // the last frame taken at `lastDecodeTime`. False when the decoder does not open.
  bool OpenAndPlay(int c, uint32_t interval, uint32_t lastDecodeTime = 0) {
    ChannelContext& ch = *(*this)[c];
    decoder::PictureAlloc(ch.picture, 0, 176, 144);
    ch.decoderHandle->width = 176;
    ch.decoderHandle->height = 144;
    if (decoder::DecoderOpen(ch.decoderHandle) != 0) return false;
    ch.decoderOpen = 1;
    ch.width = 176;
    ch.height = 144;
    ch.frameInterval = interval;
    ch.lastDecodeTime = lastDecodeTime;
    ch.opened = 1;
    ch.playing = 1;
    return true;
  }

 private:
  std::vector<uint8_t> block_;
  std::vector<std::unique_ptr<ChannelContext>> channels_;
};

}  // namespace strova::playback::testing
