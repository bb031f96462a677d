#pragma once
// A host call on one channel: through the API gate, and with the channel's control lock
// held until the call returns.
#include <cstdint>

#include "core/api_gate.h"
#include "core/library_state.h"
#include "platform/critical_section.h"

namespace strova::core {

class ChannelCall {
 public:
  explicit ChannelCall(int32_t channel)
      : channel_(call_.entered() ? FindChannel(channel) : nullptr) {
    if (channel_ != nullptr) platform::EnterCriticalSection(&channel_->control);
  }
  ~ChannelCall() {
    if (channel_ != nullptr) platform::LeaveCriticalSection(&channel_->control);
  }
  ChannelCall(const ChannelCall&) = delete;
  ChannelCall& operator=(const ChannelCall&) = delete;

  bool entered() const { return call_.entered(); }
  // Null when the call was turned away or no channel has that number.
  playback::ChannelContext* channel() const { return channel_; }

 private:
  ApiCall call_;
  playback::ChannelContext* channel_;
};

}  // namespace strova::core
