#include "dvr/network_worker.h"

#include <algorithm>
#include <string>

#include "dvr/message_route.h"
#include "dvr/message_types.h"
#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "dvr/video_messages.h"

namespace strova::dvr {

NetworkWorker::NetworkWorker(const NetworkWorkerParts& parts)
    : parts_(parts),
      assemblyArea_(new uint8_t[kAssemblyAreaBytes]()),
      assembler_(std::span<uint8_t>(assemblyArea_.get(), kAssemblyAreaBytes), parts.nowMs()),
      lockStep_(parts.framesInFlight <= 1),
      framesInFlight_(std::clamp(parts.framesInFlight, 1, kMaxFramesInFlight)),
      refillBatch_(RefillBatch(framesInFlight_)) {
  assembler_.set_credit_gate(lockStep_);
  positionOfChannel_.fill(-1);
  if (parts_.portMapping != nullptr) {
    mappingSearch_ =
        std::make_unique<PortMappingSearch>(parts_.portMapping, parts_.state, parts_.link);
  }
}

bool NetworkWorker::IsFromServer(const WireAddress& sender) const {
  if (parts_.serverPort != 0 && sender.port != parts_.serverPort) return false;
  return sender.ip == parts_.serverIps[0] || sender.ip == parts_.serverIps[1];
}

void NetworkWorker::Run() {
  while (RunPass()) {
  }
  if (mappingSearch_ != nullptr) mappingSearch_->Stop();
}

bool NetworkWorker::RunPass() {
  ConnectionState& state = *parts_.state;
  if (state.stop.load() != 0) return false;
  ReceivedMessage message;
  bool busy = false;
  // Only the first look waits; what queued behind it is taken at once.
  for (uint32_t wait = NextWaitMs(); parts_.link->Receive(&message, wait); wait = 0) {
    busy = true;
    HandleMessage(message);
    parts_.link->Release();
    if (state.stop.load() != 0) return false;
  }
  if (state.stop.load() != 0) return false;
  const uint64_t sentBefore = requestMessagesSent_;
  if (lockStep_) {
    LockStepRequestStep();
    assembler_.ExpireCredit(parts_.nowMs());
  } else {
    WindowRequestStep();
  }
  busy = busy || requestMessagesSent_ != sentBefore;
  // While video flows, what the next millisecond brings (a frame's further datagrams, the
  // frames the decode loop takes meanwhile) is taken in one pass and asked for in one
  // message, instead of a pass and a request for each; an idle worker never sleeps.
  if (busy && state.stop.load() == 0) parts_.sleepMs(kBusyGatherMs);
  return state.stop.load() == 0;
}

uint32_t NetworkWorker::NextWaitMs() const {
  const uint32_t now = parts_.nowMs();
  uint32_t wait = kWorkerLongestWaitMs;
  // By difference: the millisecond clock wraps after 49.7 days.
  const auto until = [&](uint32_t due) {
    const int32_t ahead = static_cast<int32_t>(due - now);
    wait = std::min(wait, ahead <= 0 ? 0u : static_cast<uint32_t>(ahead));
  };
  // The punching client steps once its time has passed.
  const uint32_t punchStep = parts_.punch != nullptr ? parts_.punch->NextStepTime() : 0;
  if (punchStep != 0) until(punchStep + 1);
  // Without a login nothing is asked for, nor waited for.
  if (parts_.state->loggedIn.load() == 0) return wait;
  if (lockStep_) {
    if (assembler_.credit() > 0) until(assembler_.last_video_time() + kFrameCreditTimeoutMs + 1);
    return wait;
  }
  const uint32_t giveUp = roundTrip_.GiveUpBound();
  for (const ChannelWindow& window : windows_) {
    if (window.in_flight() > 0) until(window.oldest_asked_ms() + giveUp);
  }
  return wait;
}

void NetworkWorker::HandleMessage(const ReceivedMessage& message) {
  if (message.length == 0 || message.data == nullptr) return;
  // Out-of-band datagrams reach the hole-punching client inside the transport; whatever is
  // left of them here comes from anyone and is not believed.
  if (message.origin == MessageOrigin::kOffline) return;
  if (IsFromServer(message.sender) && message.origin != MessageOrigin::kLocal) {
    HandleServerMessage(message);
  } else {
    HandlePeerMessage(message);
  }
}

void NetworkWorker::HandleServerMessage(const ReceivedMessage& message) {
  ConnectionState& state = *parts_.state;
  const std::span<const uint8_t> bytes(message.data, message.length);
  if (message.origin == MessageOrigin::kConnection) {
    if (const auto offer = ParseRelayOffer(bytes)) {
      state.relayAddress.Store(offer->relay);
      return;
    }
  }
  const MessageRoute route = RouteServerMessage(bytes);
  switch (route.kind) {
    case RouteKind::kConnectionAccepted:
      ServerAccepted(message.sender);
      break;
    case RouteKind::kStatus:
      state.serverStatus.store(route.status);
      break;
    case RouteKind::kSlotReply: {
      DeliverToSlot(route.slot, message);
      const auto reply = ParsePeerLookupReply(bytes);
      if (reply && reply->online != 0 && parts_.punch != nullptr) {
        parts_.punch->StartPunching(reply->dvr_guid, message.sender);
      }
      break;
    }
    default:
      break;
  }
}

void NetworkWorker::ServerAccepted(const WireAddress& server) {
  ConnectionState& state = *parts_.state;
  state.serverAddress.Store(server);
  // The router is searched for beside the worker: lookups and their punches go on
  // meanwhile, and the report follows when the search is done (PortMappingSearch).
  if (mappingSearch_ != nullptr) {
    PortMappingJob job;
    job.server = server;
    job.local = parts_.link->LocalAddress();
    job.externalPort = parts_.link->ExternalAddressSeenBy(server).port;
    mappingSearch_->Start(job);
  }
  parts_.link->SetTimeout(parts_.connectionTimeoutMs, server);
  state.serverStatus.store(2);
  state.serverAcceptances.fetch_add(1);
}

void NetworkWorker::DeliverToSlot(uint8_t slot, const ReceivedMessage& message) {
  parts_.slots->Deliver(slot, message.data, message.length, message.sender);
}

void NetworkWorker::HandlePeerMessage(const ReceivedMessage& message) {
  ConnectionState& state = *parts_.state;
  const std::span<const uint8_t> bytes(message.data, message.length);
  const MessageRoute route = RoutePeerMessage(bytes);
  const WireAddress peer = state.peerAddress.Load();
  const bool fromPeer = message.origin == MessageOrigin::kConnection && message.sender == peer;
  const uint8_t type = message.data[0];
  switch (route.kind) {
    case RouteKind::kConnectionAccepted:
      if (message.origin != MessageOrigin::kConnection) return;
      state.peerAddress.Store(message.sender);
      state.peerAddressChanges.fetch_add(1);
      parts_.link->CloseConnection(state.serverAddress.Load());
      parts_.link->SetTimeout(parts_.connectionTimeoutMs, message.sender);
      state.peerStatus.store(route.status);
      break;
    case RouteKind::kConnectionEnded:
      // Only the DVR's own connection ending ends the login.
      if (!fromPeer) return;
      state.loggedIn.store(0);
      if (parts_.channels != nullptr) parts_.channels->OnPeerLost();
      state.peerStatus.store(route.status);
      break;
    case RouteKind::kPunchSucceeded:
      // Only the hole-punching client of this library may say so.
      if (message.origin != MessageOrigin::kLocal) return;
      state.peerAddress.Store(message.sender);
      state.peerAddressChanges.fetch_add(1);
      parts_.link->ConnectToPeer(message.sender);
      state.peerStatus.store(route.status);
      // No pause for the connection: it comes in two round trips, and its acceptance is the
      // next message from the peer (above), handled the moment it is received. Nothing in
      // between needs it (frame requests wait for IsConnected), so the worker goes on.
      break;
    case RouteKind::kStatus:
      if (type == kTypePunchFailed && message.origin != MessageOrigin::kLocal) return;
      if (type >= kTypePunchNoticeFirst && type <= kTypePunchNoticeLast &&
          message.origin == MessageOrigin::kLocal) {
        return;
      }
      state.peerStatus.store(route.status);
      break;
    case RouteKind::kSlotReply:
      if (fromPeer) DeliverToSlot(route.slot, message);
      break;
    case RouteKind::kListBlock:
      if (fromPeer) {
        const ListBlockResult result = parts_.recordingList->Feed(bytes);
        if (result.outcome == ListBlockOutcome::kCompleted) {
          parts_.slots->Deliver(result.slot, result.completion.data(), result.completion.size(),
                                message.sender);
        }
      }
      break;
    case RouteKind::kVideoFragment:
      if (fromPeer) VideoFragmentStep(message);
      break;
    default:
      break;
  }
}

void NetworkWorker::VideoFragmentStep(const ReceivedMessage& message) {
  // Once stopping, the channels are about to be released: hand them nothing more.
  if (parts_.state->stop.load() != 0) return;
  const FragmentResult result =
      assembler_.Feed(std::span<const uint8_t>(message.data, message.length), parts_.nowMs());
  if (result.outcome != FragmentOutcome::kComplete || parts_.channels == nullptr) return;
  if (!lockStep_) {
    DeliverInTurn(result);
    return;
  }
  parts_.channels->DeliverFrame(result.channel, result.frame_number, result.kind,
                                result.record.data(), result.record.size());
}

void NetworkWorker::DeliverInTurn(const FragmentResult& frame) {
  const int position = positionOfChannel_[frame.channel];
  // Nothing was ever asked for this channel.
  if (position < 0) return;
  ChannelRoom room;
  // An open or a seek since the last pass voids what was asked for before it, also for a
  // frame that is already on its way.
  if (parts_.channels->ReadRoom(position, &room) && room.channel == frame.channel) {
    FollowRestarts(position, room);
  }
  ChannelWindow& window = windows_[static_cast<size_t>(position)];
  bool measured = false;
  uint32_t roundTrip = 0;
  if (!window.Accept(frame.frame_number, parts_.nowMs(), &measured, &roundTrip)) return;
  if (measured) roundTrip_.Add(roundTrip);
  // Requests past the end are answered with more end marks: one ends the recording.
  if (frame.kind == FrameKind::kEndOfRecording) window.End(frame.frame_number);
  parts_.channels->DeliverFrameOfRestart(frame.channel, restartsSeen_[static_cast<size_t>(position)],
                                         frame.frame_number, frame.kind, frame.record.data(),
                                         frame.record.size());
}

void NetworkWorker::FollowRestarts(int position, const ChannelRoom& room) {
  const auto p = static_cast<size_t>(position);
  if (positionOfChannel_[room.channel] != position) {
    // Another channel number at this position: its window starts afresh.
    for (int8_t& owner : positionOfChannel_) {
      if (owner == position) owner = -1;
    }
    positionOfChannel_[room.channel] = static_cast<int8_t>(position);
    windows_[p].Restart(room.startFrame);
    restartsSeen_[p] = room.restarts;
    return;
  }
  if (restartsSeen_[p] != room.restarts) {
    restartsSeen_[p] = room.restarts;
    windows_[p].Restart(room.startFrame);
  }
}

void NetworkWorker::ForgetAllRequests() {
  for (ChannelWindow& window : windows_) window.Forget();
}

void NetworkWorker::SendRequests(std::span<const FrameRequestRecord> records,
                                 const WireAddress& peer) {
  std::array<uint8_t, kMaxFrameRequests * kFrameRequestRecordBytes> bytes;
  const size_t length = BuildFrameRequests(records, bytes);
  if (length > 0 && parts_.link->Send(bytes.data(), length, peer)) ++requestMessagesSent_;
}

void NetworkWorker::WindowRequestStep() {
  ConnectionState& state = *parts_.state;
  const WireAddress peer = state.peerAddress.Load();
  if (state.loggedIn.load() == 0 || !parts_.link->IsConnected(peer)) {
    ForgetAllRequests();
    return;
  }
  if (parts_.channels == nullptr) return;
  const uint32_t now = parts_.nowMs();
  const uint32_t giveUp = roundTrip_.GiveUpBound();
  const int32_t channelCount = std::min<int32_t>(state.channelCount.load(), kMaxFrameRequests);
  std::array<int, kMaxFrameRequests> limits{};
  std::array<uint8_t, kMaxFrameRequests> channels{};
  for (int position = 0; position < channelCount; ++position) {
    ChannelWindow& window = windows_[static_cast<size_t>(position)];
    ChannelRoom room;
    if (!parts_.channels->ReadRoom(position, &room) || !room.wants) {
      window.Forget();
      continue;
    }
    FollowRestarts(position, room);
    window.GiveUpOlderThan(now, giveUp);
    // A frame asked for must have a place to land in. A channel with frames queued and on
    // their way waits until it can ask for a batch, never more than half what its buffers
    // hold (so they are never drained waiting for one); a channel that ran dry asks at once.
    const int limit = std::min<int>(room.frameRoom, framesInFlight_);
    const int batch = std::clamp((room.frameRoom + room.queuedFrames) / 2, 1, refillBatch_);
    const bool ask = room.queuedFrames == 0 || limit - window.in_flight() >= batch;
    limits[static_cast<size_t>(position)] = ask ? limit : 0;
    channels[static_cast<size_t>(position)] = room.channel;
  }
  // Round by round, one frame of each channel at a time: the DVR answers in the order it is
  // asked, so every channel's next frame comes before any channel's frames further ahead.
  // Up to 32 records per message, as many messages as the channels have room for.
  std::array<FrameRequestRecord, kMaxFrameRequests> records;
  size_t count = 0;
  for (bool asked = true; asked;) {
    asked = false;
    for (int position = 0; position < channelCount; ++position) {
      const auto p = static_cast<size_t>(position);
      FrameRequestRecord record;
      record.channel = channels[p];
      if (limits[p] <= 0 || !windows_[p].NextRequest(limits[p], now, &record.frame_number)) {
        continue;
      }
      asked = true;
      records[count++] = record;
      if (count == records.size()) {
        SendRequests(records, peer);
        count = 0;
      }
    }
  }
  if (count > 0) SendRequests(std::span<const FrameRequestRecord>(records.data(), count), peer);
}

void NetworkWorker::FrameRequestStep() {
  if (lockStep_) {
    LockStepRequestStep();
  } else {
    WindowRequestStep();
  }
}

void NetworkWorker::LockStepRequestStep() {
  ConnectionState& state = *parts_.state;
  const WireAddress peer = state.peerAddress.Load();
  if (state.loggedIn.load() == 0 || !parts_.link->IsConnected(peer)) {
    assembler_.ClearCredit();
    return;
  }
  if (assembler_.credit() > 0) return;
  if (assembler_.credit() < 0) {
    assembler_.ClearCredit();
    return;
  }
  std::array<FrameRequestRecord, kMaxFrameRequests> records;
  int32_t count = 0;
  const int32_t channelCount = state.channelCount.load();
  for (int position = 0; position < channelCount && position < kMaxFrameRequests; ++position) {
    FrameRequestRecord record;
    if (parts_.channels != nullptr &&
        parts_.channels->WantsFrame(position, &record.channel, &record.frame_number)) {
      records[count++] = record;
    }
  }
  const uint32_t now = parts_.nowMs();
  assembler_.OnFramesRequested(count, now);
  if (count > 0) {
    std::array<uint8_t, kMaxFrameRequests * kFrameRequestRecordBytes> bytes;
    const size_t length = BuildFrameRequests(
        std::span<const FrameRequestRecord>(records.data(), static_cast<size_t>(count)), bytes);
    if (length > 0 && parts_.link->Send(bytes.data(), length, peer)) ++requestMessagesSent_;
  }
}

}  // namespace strova::dvr
