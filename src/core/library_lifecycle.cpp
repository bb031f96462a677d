#include "core/library_lifecycle.h"

#include <cstdint>
#include <new>
#include <vector>

#include "core/api_gate.h"
#include "core/library_parts.h"
#include "core/library_state.h"
#include "core/playback_clock.h"
#include "core/punch_sink.h"
#include "core/settings.h"
#include "decoder/aligned_alloc.h"
#include "decoder/decoder.h"
#include "dvr/punch_client.h"
#include "platform/kernel_object.h"
#include "platform/socket_api.h"
#include "transport/address_text.h"
#include "transport/net_transport.h"
#include "upnp/port_map_client.h"
#include "video/video_renderer.h"

namespace strova::core {
namespace {

constexpr uint32_t kStopNoticeMs = 100;
constexpr uint32_t kThreadEndWaitMs = 30'000;
// Longer than the longest wait of a call (a DVR reply, 10 s) and its own work.
constexpr uint32_t kCallsLeaveWaitMs = 15'000;

uint32_t IpOf(const std::string& dotted) {
  in_addr a{};
  return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? a.s_addr : 0xFFFFFFFFu;
}

// A port that another socket holds makes the transport choose its own.
uint16_t ProbePort(int32_t localPort) {
  const uint16_t port = static_cast<uint16_t>(localPort & 0xFFFF);
  if (port == 0) return 0;
  const int s = platform::OpenSocket(AF_INET, SOCK_DGRAM | platform::kSocketCloseOnExec, 0);
  if (s < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  platform::CloseSocketDescriptor(s);
  return free ? port : 0;
}

unsigned WorkerThread(void*) {
  Library().parts->worker->Run();
  return 0;
}

unsigned DecodeThread(void* index) {
  LibraryState& library = Library();
  library.parts->decodeLoop->Run(static_cast<int>(reinterpret_cast<uintptr_t>(index)),
                                 &library.connection.stop);
  return 0;
}

// A step of the held playback clock reaches the decode threads that wait for that tick.
void PlaybackClockMoved() { Library().parts->decodeLoop->ClockMoved(); }

// Every thread of the library is told to stop and is waited for (bounded).
void JoinThreads(LibraryState& library) {
  library.connection.stop.store(1);
  // Directly, not through the API gate: Uninit has closed it by now.
  if (library.parts) {
    library.parts->decodeLoop->Wake();
    library.parts->link.Wake();
  }
  std::vector<platform::HANDLE*> threads = {&library.workerThread};
  for (platform::HANDLE& t : library.decodeThreads) threads.push_back(&t);
  for (platform::HANDLE* t : threads) {
    if (*t == nullptr) continue;
    platform::WaitForSingleObject(*t, kThreadEndWaitMs);
    platform::CloseHandle(*t);
    *t = nullptr;
  }
  library.decodeThreads.clear();
}

void ReleaseChannels(LibraryState& library) {
  while (!library.channels.empty()) {
    playback::ChannelContext& c = *library.channels.back();
    c.buffers.Flush();
    if (c.decoderOpen.load() != 0) {
      decoder::PictureFree(c.picture);
      decoder::DecoderClose(c.decoderHandle);
      c.decoderOpen.store(0);
    }
    decoder::AlignedFree(c.picture);
    decoder::AlignedFree(c.decoderHandle);
    if (library.renderer) library.renderer->CloseChannel(c.channelNumber);
    library.channels.pop_back();
  }
}

void StopTransport(LibraryState& library) {
  if (library.transport == nullptr) return;
  // The listener goes first: the transport must not call into it while it is torn down.
  if (library.punchSink) library.transport->DetachSink(library.punchSink.get());
  library.transport->Stop(kStopNoticeMs, 0);
  delete library.transport;
  library.transport = nullptr;
}

// Everything of a start that got past the transport, in reverse order.
void ReleaseAfterStart(LibraryState& library) {
  library.parts.reset();
  StopTransport(library);
  library.punchSink.reset();
  library.slots.Destroy();
  ReleaseChannels(library);
  library.frameBlock.reset();
  library.recordingListCollector.reset();
  library.recordingList.reset();
}

void RemovePortMapping(LibraryState& library) {
  if (library.connection.mappingMade.load() == 0) return;
  UpnpPortMappingFactory factory;
  std::unique_ptr<dvr::PortMapping> mapping = factory.Create();
  if (mapping != nullptr && mapping->Discover() &&
      mapping->DeleteMapping(library.connection.mappedExternalPort.load())) {
    library.connection.mappingMade.store(0);
  }
}

}  // namespace

uint32_t LibraryInit(int32_t localPort, int32_t displayMode) {
  LibraryState& library = Library();
  if (library.running) return 1;
  const Settings settings = CurrentSettings();
  dvr::ConnectionState& connection = library.connection;

  // 1-3: a clean slate.
  library.lastError.store(0);
  connection.serverStatus.store(0);
  connection.peerStatus.store(0);
  transport::PeerAddress server;
  transport::ParseAddressText(settings.serverAddresses[library.connectAttempts.load() % 2].c_str(),
                              &server);
  server.port = settings.serverPort;
  connection.serverAddress.Store(ToWireAddress(server));
  connection.peerAddress.Store(dvr::WireAddress{});
  connection.mappingMade.store(0);
  connection.mappedExternalPort.store(0);
  connection.loggedIn.store(0);
  connection.stop.store(0);
  connection.channelCount.store(32);

  // 5: drawing.
  if (!library.renderer) library.renderer = std::make_unique<video::VideoRenderer>();
  library.renderer->Start(displayMode);

  // 6-8: the transport.
  if (library.transport == nullptr) library.transport = transport::CreateNetTransport();
  if (library.transport == nullptr) return 0;
  transport::SocketSpec spec;
  spec.port = ProbePort(localPort);
  library.transport->SetMtu(kLibraryMtu, transport::kUnsetAddress);
  library.transport->SetSendMode(settings.literalTransport ? transport::SendMode::kLiteral
                                                           : transport::SendMode::kAdaptive);
  if (!library.transport->Start(3, 1, &spec, 1)) return 0;

  // 9-10: who may connect, and the hole-punching client.
  library.transport->SetIncomingLimit(1);
  library.transport->SetAcceptPassword(settings.peerPassword.data(), kPasswordBytes);
  const std::array<uint32_t, 2> serverIps = {IpOf(settings.serverAddresses[0]),
                                             IpOf(settings.serverAddresses[1])};
  library.punchSink = std::make_unique<PunchSink>(serverIps, settings.serverPort);
  library.punchSink->client().SetSettings(dvr::LibraryPunchSettings());
  library.transport->AttachSink(library.punchSink.get());

  // 11-16: decoder tables, reply slots, channels with their buffers, the recording list.
  decoder::DecoderGlobalInit();
  library.frameBlock.reset(new (std::nothrow) uint8_t[playback::kFrameBlockBytes]);
  library.recordingList.reset(new (std::nothrow) uint8_t[kRecordingListBytes]());
  if (!library.slots.Create() || !library.frameBlock || !library.recordingList) {
    ReleaseAfterStart(library);
    return 0;
  }
  library.recordingListCollector = std::make_unique<dvr::RecordingListCollector>(
      std::span<uint8_t>(library.recordingList.get(), kRecordingListBytes));
  for (int c = 0; c < playback::kChannelRecords; ++c) {
    auto channel = std::make_unique<playback::ChannelContext>(
        static_cast<uint8_t>(c), library.frameBlock.get() + static_cast<size_t>(c) *
                                                              playback::kChannelRegionBytes);
    channel->decoderHandle = static_cast<decoder::DecoderHandle*>(
        decoder::AlignedAlloc(sizeof(decoder::DecoderHandle), 64));
    channel->picture =
        static_cast<decoder::Picture*>(decoder::AlignedAlloc(sizeof(decoder::Picture), 64));
    const bool ok = channel->decoderHandle != nullptr && channel->picture != nullptr;
    library.channels.push_back(std::move(channel));
    if (!ok) {
      ReleaseAfterStart(library);
      return 0;
    }
  }

  // 17: the worker and the decode threads.
  library.parts = std::make_unique<LibraryParts>(&library, settings, serverIps,
                                                 &library.punchSink->client());
  playback::DecodeLoop& decodeLoop = *library.parts->decodeLoop;
  const int decodeThreads = static_cast<int>(DecodeThreadCount(settings));
  const bool threadsReady = DecodeThreadsFollowLoad(settings)
                                ? decodeLoop.UseThreadsAsLoadNeeds(decodeThreads)
                                : decodeLoop.UseThreads(decodeThreads);
  if (!threadsReady) {
    ReleaseAfterStart(library);
    return 0;
  }
  decodeLoop.SetClockHeldQuery(&PlaybackClockHeld);
  SetPlaybackClockListener(&PlaybackClockMoved);
  library.workerThread = platform::BeginThreadEx(nullptr, 0, &WorkerThread, nullptr, 0, nullptr);
  bool started = library.workerThread != nullptr;
  for (int i = 0; started && i < decodeLoop.Threads(); ++i) {
    void* index = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
    platform::HANDLE thread = platform::BeginThreadEx(nullptr, 0, &DecodeThread, index, 0, nullptr);
    started = thread != nullptr;
    if (started) library.decodeThreads.push_back(thread);
  }
  if (!started) {
    JoinThreads(library);
    SetPlaybackClockListener(nullptr);
    ReleaseAfterStart(library);
    return 0;
  }
  library.running = true;
  return 1;
}

uint32_t LibraryUninit() {
  LibraryState& library = Library();
  // Calls from now on are turned away; those inside (a reply waited for is the longest)
  // are let finish before anything is released.
  TheApiGate().Close(kCallsLeaveWaitMs);
  // The worker is joined before the mapping flag is read: a mapping it adds meanwhile
  // would otherwise stay on the router.
  JoinThreads(library);
  SetPlaybackClockListener(nullptr);
  RemovePortMapping(library);
  ReleaseAfterStart(library);
  if (library.renderer) {
    library.renderer->Stop();
    library.renderer.reset();
  }
  library.running = false;
  TheApiGate().Reopen();
  return 1;
}

}  // namespace strova::core
