/*
 * Holds the one library state, built on the first Library() call, and turns a channel number into
 * its record.
 */
#include "core/library_state.h"

#include "core/library_parts.h"
#include "core/punch_sink.h"
#include "video/video_renderer.h"

namespace strova::core {

LibraryState& Library() {
  static LibraryState state;
  return state;
}

bool ChannelNumberAccepted(int32_t channel) {
  return channel >= 0 && channel < Library().connection.channelCount.load();
}

playback::ChannelContext* FindChannel(int32_t channel) {
  if (!ChannelNumberAccepted(channel)) return nullptr;
  LibraryState& library = Library();
  // The count alone is not enough: LibraryInit sets it to 32 while the table is still empty.
  if (static_cast<size_t>(channel) >= library.channels.size()) return nullptr;
  return library.channels[static_cast<size_t>(channel)].get();
}

}  // namespace strova::core
