#pragma once
// The one thread that takes everything the transport delivers: it records connection
// statuses, completes waiting requests through their reply slots, collects recording lists,
// puts video fragments together into frames for the channels, and asks the DVR for the next
// frame of every playing channel.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "dvr/connection_state.h"
#include "dvr/frame_assembler.h"
#include "dvr/frame_window.h"
#include "dvr/port_mapping_search.h"
#include "dvr/recording_list_collector.h"
#include "dvr/request_slots.h"
#include "dvr/video_messages.h"
#include "dvr/worker_interfaces.h"

namespace strova::dvr {

struct NetworkWorkerParts {
  ConnectionState* state = nullptr;
  WorkerLink* link = nullptr;
  RequestSlotTable* slots = nullptr;
  RecordingListCollector* recordingList = nullptr;
  ChannelSink* channels = nullptr;
  // May be null: no router is asked. Used on a thread beside the worker's (with `link`'s
  // Send and IsConnected), so that no router holds the worker.
  PortMappingFactory* portMapping = nullptr;
  PunchStarter* punch = nullptr;
  // The rendezvous server's addresses (network order): messages from them are the server's.
  std::array<uint32_t, 2> serverIps{0xFFFFFFFFu, 0xFFFFFFFFu};
  // And its port, so that a DVR on the same host is not taken for it; 0: any port.
  uint16_t serverPort = 0;
  // Given to the server's and the DVR's connections once accepted: how long unacknowledged
  // data may wait before the connection counts as lost.
  uint32_t connectionTimeoutMs = 30000;
  // Frames each channel may have asked for and not yet received, within its free buffers.
  // 1: lock-step, one request per playing channel per batch and the next batch only when
  // every frame of the last one has arrived or been given up, for a DVR that needs it.
  int framesInFlight = kMaxFramesInFlight;
  uint32_t (*nowMs)() = nullptr;
  void (*sleepMs)(uint32_t) = nullptr;
};

// The worker's longest wait for a message when nothing of its own is due: no wait is
// unbounded, and an idle worker wakes once a second at most.
inline constexpr uint32_t kWorkerLongestWaitMs = 1000;
// After a pass that took messages or asked for frames, the worker gathers this long before
// it looks again, so that a stream of datagrams and freed buffers costs a pass a
// millisecond at most rather than one each.
inline constexpr uint32_t kBusyGatherMs = 1;

class NetworkWorker {
 public:
  explicit NetworkWorker(const NetworkWorkerParts& parts);

  // Until the stop flag is set; then the router search is stopped and waited for, so the
  // mapping flags are final once Run has returned.
  void Run();
  // One pass: waits for a message until the worker's next deadline (NextWaitMs) or a wake
  // of the link, takes every queued message, then runs the frame-request step and the
  // credit expiry; a busy pass ends with the gather (kBusyGatherMs). False when the stop
  // flag was seen.
  bool RunPass();
  // How long the next pass may wait for a message: until the oldest frame request is given
  // up, the lock-step credit expires or the punching client's next step, at most
  // kWorkerLongestWaitMs. Whatever else changes the requests (a message, the decode loop
  // freeing room, a host call on a channel) wakes the wait.
  uint32_t NextWaitMs() const;

  void HandleMessage(const ReceivedMessage& message);
  void FrameRequestStep();

  const FrameAssembler& assembler() const { return assembler_; }
  FrameAssembler& assembler() { return assembler_; }
  bool lock_step() const { return lockStep_; }
  // The window of channel-table position `position` (0 to 31).
  const ChannelWindow& window(int position) const {
    return windows_[static_cast<size_t>(position)];
  }
  const FrameRoundTrip& frame_round_trip() const { return roundTrip_; }
  // Null without a port-mapping factory.
  PortMappingSearch* port_mapping_search() { return mappingSearch_.get(); }

 private:
  bool IsFromServer(const WireAddress& sender) const;
  void HandleServerMessage(const ReceivedMessage& message);
  void HandlePeerMessage(const ReceivedMessage& message);
  void ServerAccepted(const WireAddress& server);
  void VideoFragmentStep(const ReceivedMessage& message);
  void LockStepRequestStep();
  void WindowRequestStep();
  void ForgetAllRequests();
  // Follows an open or a seek of the channel at `position` since it was last looked at.
  void FollowRestarts(int position, const ChannelRoom& room);
  void DeliverInTurn(const FragmentResult& frame);
  void SendRequests(std::span<const FrameRequestRecord> records, const WireAddress& peer);
  void DeliverToSlot(uint8_t slot, const ReceivedMessage& message);

  NetworkWorkerParts parts_;
  std::unique_ptr<uint8_t[]> assemblyArea_;
  FrameAssembler assembler_;
  bool lockStep_ = false;
  int framesInFlight_ = kMaxFramesInFlight;
  int refillBatch_ = 1;
  std::array<ChannelWindow, kMaxFrameRequests> windows_{};
  std::array<uint32_t, kMaxFrameRequests> restartsSeen_{};
  // Which position asked for a channel number's frames; -1: none.
  std::array<int8_t, 256> positionOfChannel_{};
  FrameRoundTrip roundTrip_;
  uint64_t requestMessagesSent_ = 0;
  std::unique_ptr<PortMappingSearch> mappingSearch_;
};

}  // namespace strova::dvr
