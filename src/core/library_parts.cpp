/*
 * Joins the network worker and the decode loop to the transport, the channel table, the router and
 * the renderer. A packet goes from the transport through the link to the worker; frames come back
 * through the channel sink into a channel's buffers, and decoded pictures go through the drawer to
 * the renderer. In the other direction, the room in the buffers tells the worker what a channel
 * can take. The LibraryParts constructor ties this together, so the transport, slots and channels
 * must exist by then.
 */
#include "core/library_parts.h"

#include "core/library_state.h"
#include "core/monotonic_clock.h"
#include "core/playback_clock.h"
#include "core/punch_sink.h"
#include "core/worker_wake.h"
#include "platform/display/window_messages.h"
#include "platform/tick_clock.h"
#include "playback/frame_delivery.h"
#include "transport/address_text.h"
#include "transport/net_transport.h"
#include "upnp/port_map_client.h"
#include "video/picture_view.h"
#include "video/video_renderer.h"

namespace strova::core {
namespace {

static_assert(kMaxFramesInFlightSetting <= playback::kMaxQueuedFrames,
              "a frame asked for must have a place to land");
static_assert(kMaxFramesInFlightSetting <= dvr::kMaxFramesInFlight);

constexpr uint32_t kPeerConnectAttempts = 10;
constexpr uint32_t kPeerConnectIntervalMs = 1000;

dvr::MessageOrigin OriginOf(const transport::NetPacket& packet) {
  switch (packet.origin) {
    case transport::kFromOffline:
      return dvr::MessageOrigin::kOffline;
    case transport::kFromLocal:
      return dvr::MessageOrigin::kLocal;
    default:
      return dvr::MessageOrigin::kConnection;
  }
}

class UpnpPortMapping : public dvr::PortMapping {
 public:
  explicit UpnpPortMapping(upnp::PortMapOptions options) : client_(std::move(options)) {}
  bool Discover() override { return client_.Discover(); }
  bool AddUdpMapping(const std::string& description, const std::string& internalClient,
                     uint16_t externalPort, uint16_t internalPort) override {
    return client_.AddPortMapping(description, internalClient, externalPort, internalPort);
  }
  bool DeleteMapping(uint16_t externalPort) override {
    return client_.DeletePortMapping(externalPort);
  }

 private:
  upnp::PortMapClient client_;
};

uint32_t LibraryMilliseconds() { return LibraryClockMilliseconds(); }
void SleepMilliseconds(uint32_t ms) { platform::Sleep(ms); }

}  // namespace

// The link holds at most one packet. The previous one is given back first, so message->data, which
// points into the packet, is good until the next Receive or Release. On false the message is left
// as it was and no packet is held.
bool TransportWorkerLink::Receive(dvr::ReceivedMessage* message, uint32_t timeoutMs) {
  Release();
  current_ = transport_->Receive(timeoutMs);
  if (current_ == nullptr) return false;
  message->data = current_->data;
  message->length = current_->length;
  message->sender = ToWireAddress(current_->sender);
  message->senderGuid = ToWireGuid(current_->senderGuid);
  message->origin = OriginOf(*current_);
  return true;
}

// Clearing the pointer makes a second call do nothing, so the destructor may follow an explicit
// release. The transport must still exist here: ReleaseAfterStart drops the parts before it stops
// the transport.
void TransportWorkerLink::Release() {
  if (current_ == nullptr) return;
  transport_->ReleasePacket(current_);
  current_ = nullptr;
}

// Does not touch current_, so JoinThreads can call it from its own thread while the worker holds a
// packet.
void TransportWorkerLink::Wake() { transport_->WakeReceiver(); }

bool TransportWorkerLink::Send(const uint8_t* data, size_t length, const dvr::WireAddress& to) {
  return transport_->Send(data, static_cast<int32_t>(length), 1, 3, 0, ToPeerAddress(to), 0);
}

bool TransportWorkerLink::ConnectToPeer(const dvr::WireAddress& to) {
  return transport_->Connect(transport::AddressTextOf(ToPeerAddress(to)), to.port,
                             peerPassword_.data(), kPasswordBytes, 0, kPeerConnectAttempts,
                             kPeerConnectIntervalMs);
}

void TransportWorkerLink::CloseConnection(const dvr::WireAddress& address) {
  transport_->CloseConnection(ToPeerAddress(address), 1, 0);
}

bool TransportWorkerLink::IsConnected(const dvr::WireAddress& address) {
  return transport_->IsConnected(ToPeerAddress(address), 0, 0);
}

void TransportWorkerLink::SetTimeout(uint32_t ms, const dvr::WireAddress& address) {
  transport_->SetTimeout(ms, ToPeerAddress(address));
}

dvr::WireAddress TransportWorkerLink::LocalAddress() {
  return ToWireAddress(transport_->GetInternalAddress(transport::kUnsetAddress, 0));
}

dvr::WireAddress TransportWorkerLink::ExternalAddressSeenBy(const dvr::WireAddress& peer) {
  return ToWireAddress(transport_->GetExternalAddress(ToPeerAddress(peer)));
}

bool ChannelTableSink::WantsFrame(int position, uint8_t* channel, uint64_t* frameNumber) {
  if (position < 0 || static_cast<size_t>(position) >= library_->channels.size()) return false;
  playback::ChannelContext& c = *library_->channels[static_cast<size_t>(position)];
  // No decoder, no frames: an unanswered request would hold up every channel.
  // Nor after the recording's end marker.
  if (c.playing.load() == 0 || c.decoderOpen.load() == 0 || c.endPending.load() != 0 ||
      !c.buffers.HasRoom()) {
    return false;
  }
  *channel = c.channelNumber;
  *frameNumber = c.currentFrameNumber.load();
  return true;
}

// Unlike in WantsFrame, true means only that the channel exists: a stopped or ended one is
// reported with `wants` false. A full queue does not clear `wants`; it shows in `frameRoom`.
bool ChannelTableSink::ReadRoom(int position, dvr::ChannelRoom* room) {
  if (position < 0 || static_cast<size_t>(position) >= library_->channels.size()) return false;
  playback::ChannelContext& c = *library_->channels[static_cast<size_t>(position)];
  room->channel = c.channelNumber;
  // The count first: the start frame written before it is then at least as new.
  room->restarts = c.requestRestarts.load();
  room->startFrame = c.requestStart.load();
  room->wants = c.playing.load() != 0 && c.decoderOpen.load() != 0 && c.endPending.load() == 0;
  room->frameRoom = c.buffers.FrameRoom(&room->queuedFrames);
  return true;
}

bool ChannelTableSink::DeliverFrame(uint8_t channel, uint64_t frameNumber, dvr::FrameKind kind,
                                    const uint8_t* record, size_t recordLength) {
  return Deliver(channel, nullptr, frameNumber, kind, record, recordLength);
}

bool ChannelTableSink::DeliverFrameOfRestart(uint8_t channel, uint32_t restarts,
                                             uint64_t frameNumber, dvr::FrameKind kind,
                                             const uint8_t* record, size_t recordLength) {
  return Deliver(channel, &restarts, frameNumber, kind, record, recordLength);
}

// The restart count comes by pointer so that null can mean that the caller gave none. It points at
// the caller's own parameter, so it is good for this call only.
bool ChannelTableSink::Deliver(uint8_t channel, const uint32_t* restarts, uint64_t frameNumber,
                               dvr::FrameKind kind, const uint8_t* record, size_t recordLength) {
  // A record shorter than its header is refused for every kind: the payload length below is
  // unsigned and would wrap round. A record of exactly the header's size passes, with a payload of
  // 0 bytes.
  if (channel >= library_->channels.size() || recordLength < playback::kFragmentHeaderBytes) {
    return false;
  }
  playback::ChannelContext& c = *library_->channels[channel];
  if (kind == dvr::FrameKind::kCountedNotShown) {
    // Nothing is queued, but the position moves: once frame 120 is counted here, WantsFrame hands
    // out 120 as the channel's current number.
    c.currentFrameNumber.store(frameNumber);
    return true;
  }
  const uint16_t marker =
      kind == dvr::FrameKind::kEndOfRecording ? playback::kEndOfRecordingMarker : 0;
  playback::DeliverCompletedFrame(c, frameNumber, marker, record,
                                  record + playback::kFragmentHeaderBytes,
                                  recordLength - playback::kFragmentHeaderBytes, restarts);
  return true;
}

std::unique_ptr<dvr::PortMapping> UpnpPortMappingFactory::Create() {
  const Settings settings = CurrentSettings();
  upnp::PortMapOptions options;
  for (size_t i = 0; i < options.destinations.size(); ++i) {
    options.destinations[i] = {settings.ssdpDestinations[i].address,
                               settings.ssdpDestinations[i].port};
  }
  if (stop_ != nullptr) {
    // The lambda copies the flag's pointer and not the factory, so a mapping may outlive the
    // factory but not the flag. The flag is already 1 when Uninit removes a mapping, which is why
    // that factory has none.
    options.stopRequested = [stop = stop_] { return stop->load() != 0; };
  }
  return std::make_unique<UpnpPortMapping>(std::move(options));
}

// Copies plane pointers, not samples: the picture must stay in place and unchanged for as long as
// the view is used.
video::PictureView ViewOf(const decoder::Picture& picture) {
  video::PictureView view;
  for (int i = 0; i < 4; ++i) {
    view.planes[i] = picture.planes[i];
    view.strides[i] = picture.strides[i];
  }
  view.width = picture.width;
  view.height = picture.height;
  return view;
}

void RendererDrawer::Draw(const decoder::Picture& picture, int channel) {
  renderer_->Draw(ViewOf(picture), channel);
}

// The worker gets pointers to the adapters beside it, so the object must stay where it was built;
// LibraryState holds it by unique_ptr. `worker` and `decodeLoop` are declared last and so are
// destroyed before the adapters they use.
LibraryParts::LibraryParts(LibraryState* library, const Settings& settings,
                           std::array<uint32_t, 2> serverIps, dvr::PunchClient* punch)
    : link(library->transport, settings.peerPassword),
      channels(library),
      punchStarter(punch),
      // The worker's search ends with the library; Uninit's own removal of the mapping
      // makes a factory without the flag.
      portMapping(&library->connection.stop),
      drawer(library->renderer.get()) {
  dvr::NetworkWorkerParts workerParts;
  workerParts.state = &library->connection;
  workerParts.link = &link;
  workerParts.slots = &library->slots;
  workerParts.recordingList = library->recordingListCollector.get();
  workerParts.channels = &channels;
  workerParts.portMapping = &portMapping;
  workerParts.punch = &punchStarter;
  workerParts.serverIps = serverIps;
  workerParts.serverPort = settings.serverPort;
  workerParts.framesInFlight = static_cast<int>(settings.framesInFlight);
  workerParts.nowMs = &LibraryMilliseconds;
  workerParts.sleepMs = &SleepMilliseconds;
  worker = std::make_unique<dvr::NetworkWorker>(workerParts);
  std::vector<playback::ChannelContext*> table;
  // Plain pointers: the records stay owned by the library, and ReleaseAfterStart drops the decode
  // loop before it frees them.
  for (auto& c : library->channels) table.push_back(c.get());
  decodeLoop = std::make_unique<playback::DecodeLoop>(
      table, &drawer, &library->connection.channelCount, &PlaybackTickCount,
      &platform::PostMessageA, &WakeNetworkWorker);
  // Computed from the same framesInFlight that the worker got, so both sides go by one setting.
  decodeLoop->SetRoomToldEvery(
      static_cast<uint32_t>(dvr::RefillBatch(static_cast<int>(settings.framesInFlight))));
}

}  // namespace strova::core
