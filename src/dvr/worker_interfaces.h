#pragma once
// What the network worker needs of the transport, the channels, the router and the
// hole-punching client. The library wires the real ones in; tests use fakes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dvr/frame_assembler.h"
#include "dvr/wire_types.h"

namespace strova::dvr {

// Where a received message came from, as far as the transport can tell.
enum class MessageOrigin : uint8_t {
  kConnection,  // over a connection, or the transport's own notice about one
  kOffline,     // an out-of-band datagram from anyone
  kLocal,       // put into the queue by this library (hole-punching results)
};

struct ReceivedMessage {
  const uint8_t* data = nullptr;
  size_t length = 0;
  WireAddress sender;
  WireGuid senderGuid;
  MessageOrigin origin = MessageOrigin::kConnection;
};

class WorkerLink {
 public:
  virtual ~WorkerLink() = default;
  // The next message, waiting up to `timeoutMs` for one when none is queued (0: no wait).
  // False when none came in that time, or when Wake ended the wait. The message stays valid
  // until the next call of Receive or Release.
  virtual bool Receive(ReceivedMessage* message, uint32_t timeoutMs) = 0;
  virtual void Release() = 0;
  // Ends the current wait of Receive, or the next one when none waits now. Any thread;
  // cheap when nobody waits.
  virtual void Wake() = 0;
  // Reliable ordered on channel 0, priority 1.
  virtual bool Send(const uint8_t* data, size_t length, const WireAddress& to) = 0;
  // 10 attempts, 1000 ms apart, with the peer password.
  virtual bool ConnectToPeer(const WireAddress& to) = 0;
  virtual void CloseConnection(const WireAddress& address) = 0;
  virtual bool IsConnected(const WireAddress& address) = 0;
  virtual void SetTimeout(uint32_t ms, const WireAddress& address) = 0;
  virtual WireAddress LocalAddress() = 0;
  virtual WireAddress ExternalAddressSeenBy(const WireAddress& peer) = 0;
};

// What one channel-table position has room for, read once per request pass.
struct ChannelRoom {
  uint8_t channel = 0;
  // It plays, has an open decoder and has not reached the end of its recording.
  bool wants = false;
  // Frames it can still take: what is asked for must have a place to land.
  int32_t frameRoom = 0;
  // Frames it holds that the decode loop has not taken yet.
  int32_t queuedFrames = 0;
  // Changes with every open and seek: what was asked for before is void, and frames after
  // `startFrame` (0 after an open, the seek's target after a seek) come next.
  uint32_t restarts = 0;
  uint64_t startFrame = 0;
};

// The channel table as the worker sees it.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Channel-table position `position` wants its next frame: it plays, has room for a frame and
  // an open decoder. Then *channel and *frameNumber name the request.
  virtual bool WantsFrame(int position, uint8_t* channel, uint64_t* frameNumber) = 0;
  // For frames in flight; false when there is no channel at `position`. A sink that only
  // knows WantsFrame has room for one frame at a time and never restarts.
  virtual bool ReadRoom(int position, ChannelRoom* room) {
    uint64_t frameNumber = 0;
    room->wants = WantsFrame(position, &room->channel, &frameNumber);
    room->frameRoom = room->wants ? 1 : 0;
    room->queuedFrames = 0;
    room->restarts = 0;
    room->startFrame = 0;
    return true;
  }
  // A complete frame for `channel` (record = header and data). False when no channel has
  // that number.
  virtual bool DeliverFrame(uint8_t channel, uint64_t frameNumber, FrameKind kind,
                            const uint8_t* record, size_t recordLength) = 0;
  // The same for a frame taken in turn after the worker saw `restarts` (ChannelRoom): an
  // open or a seek since then voids it, also while it is being queued.
  virtual bool DeliverFrameOfRestart(uint8_t channel, uint32_t restarts, uint64_t frameNumber,
                                     FrameKind kind, const uint8_t* record, size_t recordLength) {
    (void)restarts;
    return DeliverFrame(channel, frameNumber, kind, record, recordLength);
  }
  // The peer's connection ended: nothing more arrives for the playing channels.
  virtual void OnPeerLost() {}
};

// One use of the router's port-mapping service.
class PortMapping {
 public:
  virtual ~PortMapping() = default;
  virtual bool Discover() = 0;
  virtual bool AddUdpMapping(const std::string& description, const std::string& internalClient,
                             uint16_t externalPort, uint16_t internalPort) = 0;
  virtual bool DeleteMapping(uint16_t externalPort) = 0;
};

class PortMappingFactory {
 public:
  virtual ~PortMappingFactory() = default;
  virtual std::unique_ptr<PortMapping> Create() = 0;
};

class PunchStarter {
 public:
  virtual ~PunchStarter() = default;
  virtual bool StartPunching(const WireGuid& target, const WireAddress& server) = 0;
  // The punching client's next timed step (a probe, the next phase) on the worker's clock,
  // run by the worker's next Receive; 0 when none is planned.
  virtual uint32_t NextStepTime() { return 0; }
};

}  // namespace strova::dvr
