#pragma once
// Stand-ins for everything the network worker talks to: a transport that hands out a queue of
// messages and records what the worker asks of it, a channel table, a router and the
// hole-punching client. No sockets, no threads, no clock.
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dvr/frame_assembler.h"
#include "dvr/worker_interfaces.h"

namespace strova::dvr::testing {

struct QueuedMessage {
  std::vector<uint8_t> bytes;
  WireAddress sender;
  MessageOrigin origin = MessageOrigin::kConnection;
};

struct SentMessage {
  std::vector<uint8_t> bytes;
  WireAddress to;
};

struct TimeoutSet {
  uint32_t ms;
  WireAddress address;
};

class FakeWorkerLink : public WorkerLink {
 public:
  void Queue(std::vector<uint8_t> bytes, const WireAddress& sender,
             MessageOrigin origin = MessageOrigin::kConnection) {
    inbox.push_back(QueuedMessage{std::move(bytes), sender, origin});
  }

  // Hands out the queued messages. With none queued, a wait (timeoutMs > 0) is recorded and
  // onWait runs "during" it (to queue a message, wake the link or move the clock); the wait
  // then ends with a message queued meanwhile, or with none.
  bool Receive(ReceivedMessage* message, uint32_t timeoutMs) override {
    if (holding_) ++receivesWithoutRelease;
    ++polls;
    if (onPoll) onPoll(polls);
    if (inbox.empty()) {
      // Like the transport's: a wake made before the wait ends it at once, and a wake is
      // taken by the wait it ends.
      if (!woken_ && timeoutMs > 0) {
        waits.push_back(timeoutMs);
        if (onWait) onWait(timeoutMs);
      }
      if (woken_ && inbox.empty()) {
        woken_ = false;
        return false;
      }
      if (inbox.empty()) return false;
    }
    current_ = std::move(inbox.front());
    inbox.pop_front();
    holding_ = true;
    ++receives;
    message->data = current_.bytes.data();
    message->length = current_.bytes.size();
    message->sender = current_.sender;
    message->origin = current_.origin;
    if (onReceive) onReceive(receives);
    return true;
  }

  void Wake() override {
    ++wakes;
    woken_ = true;
  }

  void Release() override {
    if (!holding_) ++releasesWithoutMessage;
    holding_ = false;
    ++releases;
    // Whatever the worker kept of the message is garbage from now on.
    std::memset(current_.bytes.data(), 0xEE, current_.bytes.size());
  }

  bool Send(const uint8_t* data, size_t length, const WireAddress& to) override {
    sent.push_back(SentMessage{std::vector<uint8_t>(data, data + length), to});
    calls.push_back("send");
    return true;
  }

  bool ConnectToPeer(const WireAddress& to) override {
    connects.push_back(to);
    calls.push_back("connect");
    return true;
  }

  void CloseConnection(const WireAddress& address) override {
    closes.push_back(address);
    calls.push_back("close");
  }

  bool IsConnected(const WireAddress& address) override {
    ++isConnectedQueries;
    if (onIsConnected) onIsConnected(isConnectedQueries);
    for (const WireAddress& a : connected) {
      if (a == address) return true;
    }
    return false;
  }

  void SetTimeout(uint32_t ms, const WireAddress& address) override {
    timeouts.push_back(TimeoutSet{ms, address});
    calls.push_back("timeout");
  }

  WireAddress LocalAddress() override { return local; }

  WireAddress ExternalAddressSeenBy(const WireAddress& peer) override {
    externalQueries.push_back(peer);
    return external;
  }

  // Set by the test.
  std::deque<QueuedMessage> inbox;
  std::vector<WireAddress> connected;
  // Called at each IsConnected with the count so far (a connection that comes later).
  std::function<void(int)> onIsConnected;
  WireAddress local;
  WireAddress external;
  // Called after each message handed out, with the count so far (to set the stop flag
  // "from another thread" at a chosen moment).
  std::function<void(int)> onReceive;
  // Called on every Receive call, also when nothing is queued, with the count so far.
  std::function<void(int)> onPoll;
  // Called inside each recorded wait with its time-out.
  std::function<void(uint32_t)> onWait;

  // Recorded.
  std::vector<SentMessage> sent;
  std::vector<WireAddress> connects;
  std::vector<WireAddress> closes;
  std::vector<TimeoutSet> timeouts;
  std::vector<WireAddress> externalQueries;
  std::vector<std::string> calls;  // send, connect, close, timeout in call order
  std::vector<uint32_t> waits;     // the time-out of each wait, in order
  int wakes = 0;
  int polls = 0;
  int receives = 0;
  int releases = 0;
  int receivesWithoutRelease = 0;
  int releasesWithoutMessage = 0;
  int isConnectedQueries = 0;

 private:
  QueuedMessage current_;
  bool holding_ = false;
  bool woken_ = false;  // a Wake that no wait has taken yet
};

struct DeliveredFrame {
  uint8_t channel;
  uint64_t frameNumber;
  FrameKind kind;
  std::vector<uint8_t> record;
};

class FakeChannelSink : public ChannelSink {
 public:
  struct Position {
    bool wants = false;
    uint8_t channel = 0;
    uint64_t frameNumber = 0;  // lock-step: the last frame; frames in flight: the start frame
    int32_t freeBuffers = 5;   // a delivered frame takes one, Free gives one back
    int32_t queued = 0;        // delivered frames not yet freed
    uint32_t restarts = 0;
  };

  bool WantsFrame(int position, uint8_t* channel, uint64_t* frameNumber) override {
    asked.push_back(position);
    if (position < 0 || position >= static_cast<int>(positions.size())) return false;
    const Position& p = positions[static_cast<size_t>(position)];
    if (!p.wants) return false;
    *channel = p.channel;
    *frameNumber = p.frameNumber;
    return true;
  }

  bool ReadRoom(int position, ChannelRoom* room) override {
    rooms.push_back(position);
    if (position < 0 || position >= static_cast<int>(positions.size())) return false;
    const Position& p = positions[static_cast<size_t>(position)];
    room->channel = p.channel;
    room->wants = p.wants;
    room->frameRoom = p.freeBuffers;
    room->queuedFrames = p.queued;
    room->restarts = p.restarts;
    room->startFrame = p.frameNumber;
    return true;
  }

  bool DeliverFrame(uint8_t channel, uint64_t frameNumber, FrameKind kind, const uint8_t* record,
                    size_t recordLength) override {
    frames.push_back(DeliveredFrame{channel, frameNumber, kind,
                                    std::vector<uint8_t>(record, record + recordLength)});
    // Like the channel table: a frame lands in a buffer, the end mark stops the channel.
    for (Position& p : positions) {
      if (p.channel != channel || !p.wants) continue;
      if (kind == FrameKind::kEndOfRecording) {
        p.wants = false;
      } else if (kind == FrameKind::kOrdinary && p.freeBuffers > 0) {
        --p.freeBuffers;
        ++p.queued;
      }
      break;
    }
    return true;
  }

  // The decode loop took a frame of `position`.
  void Free(int position) {
    Position& p = positions[static_cast<size_t>(position)];
    ++p.freeBuffers;
    if (p.queued > 0) --p.queued;
  }
  // An open (start 0) or a seek (start = target) of `position`.
  void Restart(int position, uint64_t start) {
    Position& p = positions[static_cast<size_t>(position)];
    p.frameNumber = start;
    ++p.restarts;
  }

  void OnPeerLost() override { ++peerLost; }

  // Position p plays channel p and wants frame `frameNumber`.
  void Want(int position, uint64_t frameNumber = 0) {
    positions[static_cast<size_t>(position)] =
        Position{true, static_cast<uint8_t>(position), frameNumber};
  }

  std::array<Position, 64> positions{};
  std::vector<int> asked;
  std::vector<int> rooms;
  std::vector<DeliveredFrame> frames;
  int peerLost = 0;
};

// What the router was asked, across every port-mapping client made.
struct RouterLog {
  int created = 0;
  int destroyed = 0;
  int discoveries = 0;
  struct Added {
    std::string description;
    std::string internalClient;
    uint16_t externalPort;
    uint16_t internalPort;
  };
  std::vector<Added> added;
  std::vector<uint16_t> deleted;
  std::vector<std::string> calls;  // discover, add, delete in call order
};

class FakePortMapping : public PortMapping {
 public:
  FakePortMapping(RouterLog* log, bool gateway, bool addWorks, bool deleteWorks)
      : log_(log), gateway_(gateway), addWorks_(addWorks), deleteWorks_(deleteWorks) {
    ++log_->created;
  }
  ~FakePortMapping() override { ++log_->destroyed; }

  bool Discover() override {
    ++log_->discoveries;
    log_->calls.push_back("discover");
    return gateway_;
  }
  bool AddUdpMapping(const std::string& description, const std::string& internalClient,
                     uint16_t externalPort, uint16_t internalPort) override {
    log_->added.push_back(
        RouterLog::Added{description, internalClient, externalPort, internalPort});
    log_->calls.push_back("add");
    return addWorks_;
  }
  bool DeleteMapping(uint16_t externalPort) override {
    log_->deleted.push_back(externalPort);
    log_->calls.push_back("delete");
    return deleteWorks_;
  }

 private:
  RouterLog* log_;
  bool gateway_;
  bool addWorks_;
  bool deleteWorks_;
};

class FakePortMappingFactory : public PortMappingFactory {
 public:
  std::unique_ptr<PortMapping> Create() override {
    return std::make_unique<FakePortMapping>(&log, gateway, addWorks, deleteWorks);
  }

  bool gateway = true;
  bool addWorks = true;
  bool deleteWorks = true;
  RouterLog log;
};

class FakePunchStarter : public PunchStarter {
 public:
  struct Start {
    WireGuid target;
    WireAddress server;
  };
  bool StartPunching(const WireGuid& target, const WireAddress& server) override {
    starts.push_back(Start{target, server});
    return true;
  }
  std::vector<Start> starts;
};

// The worker takes plain function pointers for its clock and its sleep: one clock per
// process, set by the test.
struct FakeTime {
  static inline uint32_t now = 0;
  static inline std::vector<uint32_t> sleeps;
  static uint32_t Now() { return now; }
  static void Sleep(uint32_t ms) { sleeps.push_back(ms); }
  static void Reset(uint32_t start) {
    now = start;
    sleeps.clear();
  }
};

}  // namespace strova::dvr::testing
