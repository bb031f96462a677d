#pragma once
// The process-wide state of the library: what Init creates and Uninit releases, and the
// values the host's calls and the two threads share.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dvr/connection_state.h"
#include "dvr/recording_list_collector.h"
#include "dvr/request_slots.h"
#include "platform/kernel_object.h"
#include "playback/channel_context.h"

namespace strova::transport {
class NetTransport;
}
namespace strova::video {
class VideoRenderer;
}
namespace strova::dvr {
class NetworkWorker;
}
namespace strova::playback {
class DecodeLoop;
}

namespace strova::core {

class PunchSink;
class LibraryParts;

constexpr size_t kRecordingListBytes = 2'097'152;
constexpr uint16_t kLibraryMtu = 1200;

struct LibraryState {
  std::atomic<int32_t> lastError{0};
  dvr::ConnectionState connection;
  std::atomic<uint32_t> connectAttempts{0};
  transport::NetTransport* transport = nullptr;
  std::unique_ptr<video::VideoRenderer> renderer;
  dvr::RequestSlotTable slots;
  std::unique_ptr<uint8_t[]> frameBlock;
  std::vector<std::unique_ptr<playback::ChannelContext>> channels;
  std::unique_ptr<uint8_t[]> recordingList;
  std::unique_ptr<dvr::RecordingListCollector> recordingListCollector;
  std::unique_ptr<PunchSink> punchSink;
  std::unique_ptr<LibraryParts> parts;  // the threads and the adapters between subsystems
  platform::HANDLE workerThread = nullptr;
  std::vector<platform::HANDLE> decodeThreads;  // the decode loop's, one per pool thread
  bool running = false;
};

LibraryState& Library();

// The channel record with that number below the channel count, or null.
playback::ChannelContext* FindChannel(int32_t channel);
// False for a number at or above the channel count (also negative numbers).
bool ChannelNumberAccepted(int32_t channel);

}  // namespace strova::core
