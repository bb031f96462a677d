#pragma once
// A party on 127.0.0.1 built from the library's own transport that answers the library's
// requests with whatever bytes a test chooses: for replies that strova-dvrsim and
// strova-rendezvous never send. Every wait is bounded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "dvr/message_types.h"
#include "transport/net_transport.h"

namespace strova::api::testing {

class ScriptedPeer {
 public:
  // The replies to one request (type 159, 189 or 195), sent in order; none for silence.
  using Answer =
      std::function<std::vector<std::vector<uint8_t>>(const uint8_t* request, size_t length)>;

  ScriptedPeer() = default;
  ScriptedPeer(const ScriptedPeer&) = delete;
  ~ScriptedPeer() { Stop(); }

  // Takes connections that present `password` (16 bytes). False when the transport does not
  // start.
  bool Start(const uint8_t* password, Answer answer) {
    answer_ = std::move(answer);
    transport_ = transport::CreateNetTransport();
    if (transport_ == nullptr) return false;
    transport::SocketSpec spec;
    const char host[] = "127.0.0.1";
    for (size_t i = 0; i < sizeof host; ++i) spec.host[i] = host[i];
    transport_->SetMtu(1200, transport::kUnsetAddress);
    if (!transport_->Start(4, 1, &spec, 1)) return false;
    transport_->SetIncomingLimit(4);
    transport_->SetAcceptPassword(password, 16);
    port_ = transport_->GetInternalAddress(transport::kUnsetAddress, 0).port;
    loop_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    stop_.store(true);
    if (loop_.joinable()) loop_.join();
    if (transport_ != nullptr) {
      transport_->Stop(100, 0);
      delete transport_;
      transport_ = nullptr;
    }
  }

  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      transport::NetPacket* packet = transport_->Receive();
      if (packet == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const uint8_t type = packet->length > 0 ? packet->data[0] : 0;
      if (type == dvr::kTypePeerLookupRequest || type == dvr::kTypeLoginCommand ||
          type == dvr::kTypeQueryCommand) {
        ++requests_;
        for (const std::vector<uint8_t>& reply : answer_(packet->data, packet->length)) {
          if (reply.empty()) continue;
          transport_->Send(reply.data(), static_cast<int32_t>(reply.size()), 1, 3, 0,
                           packet->sender, 0);
        }
      }
      transport_->ReleasePacket(packet);
    }
  }

  Answer answer_;
  transport::NetTransport* transport_ = nullptr;
  uint16_t port_ = 0;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

}  // namespace strova::api::testing
