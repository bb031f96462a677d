/*
 * Opens a decoder of the given size and allocates an output picture on construction, then releases
 * both on destruction. Decode passes a copy of the frame on together with the handle and the
 * picture, and bytes_used() afterwards gives the count from that call. The same picture serves
 * each call, so the pixel accessors read what the latest one left there.
 */
#pragma once
// An opened decoder with its output picture, for tests that feed it whole frames.
#include <cstring>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/dsp/dsp_table.h"

namespace strova::decoder::testing {

class OpenedDecoder {
 public:
  OpenedDecoder(int width, int height) {
    DecoderGlobalInit();
    handle_.width = width;
    handle_.height = height;
    open_result_ = DecoderOpen(&handle_);
    PictureAlloc(&picture_, 0, width, height);
  }
  ~OpenedDecoder() {
    PictureFree(&picture_);
    DecoderClose(&handle_);
  }
  // The destructor frees the picture and closes the handle, so a copy would release both twice.
  OpenedDecoder(const OpenedDecoder&) = delete;
  OpenedDecoder& operator=(const OpenedDecoder&) = delete;

  // Decodes from a private copy placed `offset` bytes after an aligned address.
  int Decode(const std::vector<uint8_t>& frame, int offset = 0) {
    storage_.assign(frame.size() + 64, 0xEE);
    // Rounds up to a multiple of 64: an address that is 16 past one skips 48 bytes. The outer
    // modulo makes an aligned address skip 0 instead of 64.
    uint8_t* start =
        storage_.data() + ((64 - reinterpret_cast<uintptr_t>(storage_.data()) % 64) % 64);
    if (start + offset + frame.size() > storage_.data() + storage_.size()) start = storage_.data();
    if (!frame.empty()) std::memcpy(start + offset, frame.data(), frame.size());
    // Preset so that a call that never writes the count is distinguishable from one that reports
    // 0.
    bytes_used_ = 0xFFFFFFFFu;
    return DecoderDecode(&handle_, &picture_, &bytes_used_, start + offset,
                         static_cast<uint32_t>(frame.size()));
  }

  int open_result() const { return open_result_; }
  DecoderHandle& handle() { return handle_; }
  // Needs an instance, so check open_result() first.
  DecoderState& state() { return *handle_.instance->state; }
  Picture& picture() { return picture_; }
  uint32_t bytes_used() const { return bytes_used_; }

  uint8_t Luma(int x, int y) const { return picture_.planes[0][y * picture_.strides[0] + x]; }
  uint8_t Chroma(int plane, int x, int y) const {
    return picture_.planes[plane][y * picture_.strides[plane] + x];
  }
  std::vector<uint8_t> Planes() const {
    std::vector<uint8_t> all;
    const int w = picture_.width;
    const int h = picture_.height;
    all.insert(all.end(), picture_.planes[0], picture_.planes[0] + w * h);
    all.insert(all.end(), picture_.planes[1], picture_.planes[1] + (w / 2) * (h / 2));
    all.insert(all.end(), picture_.planes[2], picture_.planes[2] + (w / 2) * (h / 2));
    return all;
  }
  void FillPicture(uint8_t value) {
    const int w = picture_.width;
    const int h = picture_.height;
    std::memset(picture_.planes[0], value, w * h);
    std::memset(picture_.planes[1], value, (w / 2) * (h / 2));
    std::memset(picture_.planes[2], value, (w / 2) * (h / 2));
  }

 private:
  DecoderHandle handle_{};
  Picture picture_{};
  int open_result_ = 0;
  uint32_t bytes_used_ = 0;
  std::vector<uint8_t> storage_;
};

}  // namespace strova::decoder::testing
