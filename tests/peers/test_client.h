#pragma once
// A minimal client on our own transport for driving the two programs on 127.0.0.1.
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "transport/internal_message.h"
#include "transport/message_ids.h"
#include "transport/net_transport.h"

namespace strova::peers::testing {

struct ReceivedPacket {
  std::vector<uint8_t> bytes;
  transport::PeerAddress from;
  transport::PeerGuid guid;
};

inline transport::PeerAddress Loopback(uint16_t port) {
  return transport::PeerAddress{transport::kLoopbackIp, port};
}

class TestClient {
 public:
  TestClient() : net_(transport::CreateNetTransport()) {
    net_->SetMtu(1200, transport::kUnsetAddress);
    transport::SocketSpec spec;
    std::strcpy(spec.host, "127.0.0.1");
    started_ = net_->Start(4, 1, &spec, 1);
  }
  ~TestClient() { net_->Stop(0, 0); }

  bool started() const { return started_; }
  transport::NetTransport* net() { return net_.get(); }
  uint16_t port() { return net_->GetInternalAddress(transport::kUnsetAddress, 0).port; }

  // Connects with `password`; tries again a few times, since the other side refuses a
  // second connection from the same IPv4 address within 100 ms of the last one. Returns the
  // packet that ended the attempt (MSG_CONNECTION_ACCEPTED on success).
  std::optional<ReceivedPacket> Connect(uint16_t port, const core::Password& password) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (!net_->Connect("127.0.0.1", port, password.data(), core::kPasswordBytes, 0, 10, 300)) {
        return std::nullopt;
      }
      auto result = Next(
          [&](const ReceivedPacket& p) {
            return p.from == Loopback(port) && p.bytes.size() >= 1 &&
                   (p.bytes[0] == transport::MSG_CONNECTION_ACCEPTED ||
                    (p.bytes[0] >= transport::MSG_CONNECTION_ATTEMPT_FAILED &&
                     p.bytes[0] <= transport::MSG_NO_FREE_INCOMING) ||
                    p.bytes[0] == transport::MSG_INVALID_PASSWORD ||
                    p.bytes[0] == transport::MSG_BANNED);
          },
          5000);
      if (!result || result->bytes[0] != transport::MSG_CONNECTION_REFUSED) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return std::nullopt;
  }

  bool Send(uint16_t port, const std::vector<uint8_t>& bytes) {
    return net_->Send(bytes.data(), static_cast<int32_t>(bytes.size()), 1,
                      transport::kReliableOrdered, 0, Loopback(port), 0);
  }

  // The first packet (received or waiting) that `match` accepts, taken out of the inbox;
  // nothing after `ms`.
  std::optional<ReceivedPacket> Next(const std::function<bool(const ReceivedPacket&)>& match,
                                     int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      Poll();
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (match(*it)) {
          ReceivedPacket p = std::move(*it);
          inbox_.erase(it);
          return p;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The next packet whose first byte is `type` (and second `sub`, when given).
  std::optional<ReceivedPacket> NextOfType(uint8_t type, int sub = -1, int ms = 5000) {
    return Next(
        [&](const ReceivedPacket& p) {
          return !p.bytes.empty() && p.bytes[0] == type &&
                 (sub < 0 || (p.bytes.size() > 1 && p.bytes[1] == sub));
        },
        ms);
  }

  void Poll() {
    while (transport::NetPacket* p = net_->Receive()) {
      inbox_.push_back({{p->data, p->data + p->length}, p->sender, p->senderGuid});
      net_->ReleasePacket(p);
    }
  }

 private:
  std::unique_ptr<transport::NetTransport> net_;
  bool started_ = false;
  std::deque<ReceivedPacket> inbox_;
};

}  // namespace strova::peers::testing
