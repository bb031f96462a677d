#pragma once
// The adapters that join the subsystems inside the running library, and the two threads'
// objects: the network worker and the decode loop.
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "core/settings.h"
#include "dvr/network_worker.h"
#include "dvr/punch_client.h"
#include "dvr/worker_interfaces.h"
#include "playback/decode_loop.h"
#include "transport/net_packet.h"
#include "video/picture_view.h"

namespace strova::transport {
class NetTransport;
}
namespace strova::video {
class VideoRenderer;
}

namespace strova::core {

struct LibraryState;

// The worker's view of the transport.
class TransportWorkerLink : public dvr::WorkerLink {
 public:
  TransportWorkerLink(transport::NetTransport* transport, const Password& peerPassword)
      : transport_(transport), peerPassword_(peerPassword) {}
  ~TransportWorkerLink() override { Release(); }
  bool Receive(dvr::ReceivedMessage* message, uint32_t timeoutMs) override;
  void Release() override;
  void Wake() override;
  bool Send(const uint8_t* data, size_t length, const dvr::WireAddress& to) override;
  bool ConnectToPeer(const dvr::WireAddress& to) override;
  void CloseConnection(const dvr::WireAddress& address) override;
  bool IsConnected(const dvr::WireAddress& address) override;
  void SetTimeout(uint32_t ms, const dvr::WireAddress& address) override;
  dvr::WireAddress LocalAddress() override;
  dvr::WireAddress ExternalAddressSeenBy(const dvr::WireAddress& peer) override;

 private:
  transport::NetTransport* transport_;
  Password peerPassword_;
  transport::NetPacket* current_ = nullptr;
};

// The worker's view of the channel table.
class ChannelTableSink : public dvr::ChannelSink {
 public:
  explicit ChannelTableSink(LibraryState* library) : library_(library) {}
  bool WantsFrame(int position, uint8_t* channel, uint64_t* frameNumber) override;
  bool ReadRoom(int position, dvr::ChannelRoom* room) override;
  bool DeliverFrame(uint8_t channel, uint64_t frameNumber, dvr::FrameKind kind,
                    const uint8_t* record, size_t recordLength) override;
  bool DeliverFrameOfRestart(uint8_t channel, uint32_t restarts, uint64_t frameNumber,
                             dvr::FrameKind kind, const uint8_t* record,
                             size_t recordLength) override;

 private:
  bool Deliver(uint8_t channel, const uint32_t* restarts, uint64_t frameNumber,
               dvr::FrameKind kind, const uint8_t* record, size_t recordLength);

 private:
  LibraryState* library_;
};

// The router's port mapping through UPnP, with the SSDP destinations of the settings.
// With a stop flag, the clients it makes end at their next short wait once it is set.
class UpnpPortMappingFactory : public dvr::PortMappingFactory {
 public:
  explicit UpnpPortMappingFactory(const std::atomic<uint32_t>* stop = nullptr) : stop_(stop) {}
  std::unique_ptr<dvr::PortMapping> Create() override;

 private:
  const std::atomic<uint32_t>* stop_;
};

// Lookup replies start hole punching through the library's client.
class PunchClientStarter : public dvr::PunchStarter {
 public:
  explicit PunchClientStarter(dvr::PunchClient* client) : client_(client) {}
  bool StartPunching(const dvr::WireGuid& target, const dvr::WireAddress& server) override {
    return client_ != nullptr && client_->StartPunching(target, server);
  }
  uint32_t NextStepTime() override { return client_ != nullptr ? client_->nextActionTime() : 0; }

 private:
  dvr::PunchClient* client_;
};

// Decoded pictures into the renderer.
// What the renderer reads of a decoded picture.
video::PictureView ViewOf(const decoder::Picture& picture);

class RendererDrawer : public playback::PictureDrawer {
 public:
  explicit RendererDrawer(video::VideoRenderer* renderer) : renderer_(renderer) {}
  void Draw(const decoder::Picture& picture, int channel) override;

 private:
  video::VideoRenderer* renderer_;
};

class LibraryParts {
 public:
  LibraryParts(LibraryState* library, const Settings& settings, std::array<uint32_t, 2> serverIps,
               dvr::PunchClient* punch);

  TransportWorkerLink link;
  ChannelTableSink channels;
  PunchClientStarter punchStarter;
  UpnpPortMappingFactory portMapping;
  RendererDrawer drawer;
  std::unique_ptr<dvr::NetworkWorker> worker;
  std::unique_ptr<playback::DecodeLoop> decodeLoop;
};

}  // namespace strova::core
