// Playback control and statistics: each checks the channel number, finds the record and
// forwards.
#include "core/library_state.h"
#include "playback/playback_control.h"
#include "strova.h"

namespace {

using strova::core::ChannelNumberAccepted;
using strova::core::FindChannel;
namespace playback = strova::playback;

}  // namespace

extern "C" {

STROVA_API strova_u32 STROVA_CALL C_Strova_Start(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::StartChannel(FindChannel(channel));
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Pause(strova_i32 channel, strova_u32 pause) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::PauseChannel(FindChannel(channel), pause);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Stop(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::StopChannel(FindChannel(channel));
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Fast(strova_i32 channel, strova_u32) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::FastChannel(FindChannel(channel));
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Slow(strova_i32 channel, strova_u32) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::SlowChannel(FindChannel(channel));
}

STROVA_API strova_u32 STROVA_CALL C_Strova_Normal(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::NormalChannel(FindChannel(channel));
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetTotalTime(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::TotalTimeMs(FindChannel(channel));
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetPlayedTime(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::PlayedTimeMs(FindChannel(channel));
}

STROVA_API strova_u32 STROVA_CALL C_Strova_GetTotalFrames(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::TotalFrames(FindChannel(channel));
}

STROVA_API strova_u32 STROVA_CALL C_Strova_GetPlayedFrames(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::PlayedFrames(FindChannel(channel));
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetCurrentFrameRate(strova_i32 channel) {
  if (!ChannelNumberAccepted(channel)) return 0;
  return playback::CurrentFrameRate(FindChannel(channel));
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
