// Playback control and statistics: each checks the channel number, finds the record and
// forwards.
#include "core/api/channel_call.h"
#include "core/decode_wake.h"
#include "core/library_state.h"
#include "core/worker_wake.h"
#include "playback/playback_control.h"
#include "strova.h"

namespace {

using strova::core::ChannelNumberAccepted;
using strova::core::FindChannel;
namespace playback = strova::playback;

// A channel number at or above the channel count gives 0 whatever the function; below it,
// the function gets the record or null. A change runs under the channel's control lock.
template <typename Function>
auto OnChannel(strova_i32 channel, Function function) -> decltype(function(nullptr)) {
  const strova::core::WakeDecodeThreadsOnReturn wake;
  const strova::core::ChannelCall call(channel);
  const strova::core::WakeNetworkWorkerOnReturn wakeWorker(call.entered());
  if (!call.entered() || !ChannelNumberAccepted(channel)) return 0;
  return function(call.channel());
}

// A reading needs no lock: the values are atomics.
template <typename Function>
auto ReadChannel(strova_i32 channel, Function function) -> decltype(function(nullptr)) {
  const strova::core::ApiCall call;
  if (!call.entered() || !ChannelNumberAccepted(channel)) return 0;
  return function(FindChannel(channel));
}

}  // namespace

extern "C" {

STROVA_API strova_u32 STROVA_CALL C_Strova_Start(strova_i32 channel) {
  return OnChannel(channel, playback::StartChannel);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Pause(strova_i32 channel, strova_u32 pause) {
  return OnChannel(channel,
                   [&](playback::ChannelContext* c) { return playback::PauseChannel(c, pause); });
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Stop(strova_i32 channel) {
  return OnChannel(channel, playback::StopChannel);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Fast(strova_i32 channel, strova_u32) {
  return OnChannel(channel, playback::FastChannel);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Slow(strova_i32 channel, strova_u32) {
  return OnChannel(channel, playback::SlowChannel);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Normal(strova_i32 channel) {
  return OnChannel(channel, playback::NormalChannel);
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetTotalTime(strova_i32 channel) {
  return ReadChannel(channel, playback::TotalTimeMs);
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetPlayedTime(strova_i32 channel) {
  return ReadChannel(channel, playback::PlayedTimeMs);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_GetTotalFrames(strova_i32 channel) {
  return ReadChannel(channel, playback::TotalFrames);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_GetPlayedFrames(strova_i32 channel) {
  return ReadChannel(channel, playback::PlayedFrames);
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetCurrentFrameRate(strova_i32 channel) {
  return ReadChannel(channel, playback::CurrentFrameRate);
}

// Kept for compatibility with hosts written for the recorders' own player.
STROVA_API strova_u32 STROVA_CALL C_Strova_OneByOne(strova_u32) { return 0; }
STROVA_API strova_u32 STROVA_CALL C_Strova_OneByOneBack(strova_u32) { return 0; }
STROVA_API strova_u32 STROVA_CALL C_Strova_EnableSound(strova_u32, strova_u32) { return 0; }
STROVA_API strova_u32 STROVA_CALL C_Strova_StartCapture(strova_u32, strova_u32, strova_u32) {
  return 0;
}
STROVA_API strova_u32 STROVA_CALL C_Strova_StopCapture(strova_u32) { return 0; }
STROVA_API strova_u32 STROVA_CALL C_Strova_CapImageJpg(strova_u32, strova_u32, strova_u32) {
  return 0;
}

}  // extern "C"
