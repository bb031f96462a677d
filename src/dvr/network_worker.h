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
#include "dvr/recording_list_collector.h"
#include "dvr/request_slots.h"
#include "dvr/worker_interfaces.h"

namespace strova::dvr {

struct NetworkWorkerParts {
  ConnectionState* state = nullptr;
  WorkerLink* link = nullptr;
  RequestSlotTable* slots = nullptr;
  RecordingListCollector* recordingList = nullptr;
  ChannelSink* channels = nullptr;
  PortMappingFactory* portMapping = nullptr;  // may be null: no router is asked
  PunchStarter* punch = nullptr;
  // The rendezvous server's addresses (network order): messages from them are the server's.
  std::array<uint32_t, 2> serverIps{0xFFFFFFFFu, 0xFFFFFFFFu};
  // And its port, so that a DVR on the same host is not taken for it; 0: any port.
  uint16_t serverPort = 0;
  // Given to the server's and the DVR's connections once accepted: how long unacknowledged
  // data may wait before the connection counts as lost.
  uint32_t connectionTimeoutMs = 30000;
  uint32_t (*nowMs)() = nullptr;
  void (*sleepMs)(uint32_t) = nullptr;
};

class NetworkWorker {
 public:
  explicit NetworkWorker(const NetworkWorkerParts& parts);

  // Until the stop flag is set.
  void Run();
  // One pass: every queued message, then the frame-request step and the credit expiry.
  // False when the stop flag was seen.
  bool RunPass();

  void HandleMessage(const ReceivedMessage& message);
  void FrameRequestStep();

  const FrameAssembler& assembler() const { return assembler_; }
  FrameAssembler& assembler() { return assembler_; }

 private:
  bool IsFromServer(const WireAddress& sender) const;
  void HandleServerMessage(const ReceivedMessage& message);
  void HandlePeerMessage(const ReceivedMessage& message);
  void ServerAccepted(const WireAddress& server);
  void VideoFragmentStep(const ReceivedMessage& message);
  void DeliverToSlot(uint8_t slot, const ReceivedMessage& message);

  NetworkWorkerParts parts_;
  std::unique_ptr<uint8_t[]> assemblyArea_;
  FrameAssembler assembler_;
};

}  // namespace strova::dvr
