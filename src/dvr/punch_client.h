#pragma once
// The hole-punching client: probes a peer's private and public addresses on the schedule the
// rendezvous server sends, answers the peer's probes, and reports success or failure by
// putting a message into the library's own receive queue. Single-threaded except the retry
// list, which has a lock of its own (a closing server connection may clean it from the
// host's thread) and the progress counts, which any thread may read.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dvr/message_types.h"
#include "dvr/punch_transport.h"
#include "dvr/wire_types.h"

namespace strova::dvr {

struct PunchSettings {
  uint32_t privateProbeInterval = 15;
  uint32_t publicProbeInterval = 50;
  uint32_t probesPerPrivateAddress = 2;
  uint32_t probesPerPublicPort = 8;
  uint32_t pauseAfterPrivatePhase = 30;
  uint32_t publicPortRange = 2;
  uint32_t pauseBetweenPublicPorts = 100;
  uint32_t pauseBeforeGivingUp = 100;
  uint32_t privateAddressesToTry = 5;
  uint8_t retryOnceOnFailure = 0;
};

// The values the library sets at start.
PunchSettings LibraryPunchSettings();

// Results of ReceiveStep.
constexpr uint32_t kPunchConsumed = 0;
constexpr uint32_t kPunchPassOn = 1;

class PunchClient {
 public:
  enum Phase : uint32_t { kPrivate = 0, kPrivateDone = 1, kPublic = 2, kGiveUp = 4, kAnswering = 5 };

  // The retry list never holds more than this many targets.
  static constexpr size_t kRetryListLimit = 64;

  PunchClient() = default;
  ~PunchClient();

  void SetSettings(const PunchSettings& settings) { settings_ = settings; }
  const PunchSettings& settings() const { return settings_; }

  // Attach and detach reset the attempt and empty the retry list.
  void Attach(PunchTransport* transport);
  void Detach();
  void Stop();

  // Starts an attempt toward `target` through the server. False when the server is not
  // connected or the target is already reached.
  bool StartPunching(const WireGuid& target, const WireAddress& server);

  // One received message. `outOfBand` tells whether it came as an offline datagram: probes
  // are taken only that way, server instructions only over a connection.
  uint32_t ReceiveStep(const uint8_t* data, size_t length, const WireAddress& sender,
                       const WireGuid& senderGuid, bool outOfBand);

  // Runs the schedule; called on every update of the transport.
  void TimerStep();

  void OnConnectionClosed(const WireAddress& address);
  void OnConnected(const WireAddress& address);

  // Ends the running attempt (telling the server) without a report.
  void Reset();

  // Read-only state for tests and statistics.
  uint32_t nextActionTime() const { return nextActionTime_; }
  uint32_t phase() const { return phase_; }
  uint32_t index() const { return index_; }
  uint32_t count() const { return count_; }
  uint32_t answerLimit() const { return answerLimit_; }
  uint32_t attemptNumber() const { return attemptNumber_; }
  bool initiator() const { return initiator_ != 0; }
  uint16_t mostRecentExternalPort() const { return mostRecentExternalPort_; }
  const WireAddress& targetAddress() const { return targetAddress_; }
  const WireAddress& punchServerAddress() const { return punchServer_; }
  size_t RetryListSize() const { return retryList_.size(); }

  // How far the attempts have come, for any thread: counts that only grow, so a caller
  // compares them with what it read before it asked for a punch.
  struct Progress {
    uint32_t scheduled = 0;  // schedules taken from the server
    uint32_t punched = 0;    // attempts that reached the peer
    uint32_t over = 0;       // attempts that ended without reaching it (their probes over,
                             // or called off by the server), retried or not
  };
  Progress progress() const {
    return Progress{scheduled_.load(), punched_.load(), over_.load()};
  }

 private:
  struct RetryEntry {
    WireAddress address;
    WireGuid guid;
  };

  void SendProbe(const WireAddress& address, uint16_t port, uint8_t kind);
  void PushResult(uint8_t type);
  void EndOfAttempt();
  void ClearRetryList();
  void CleanRetryListAfterClose();
  bool RemoveFromRetryList(const WireGuid& guid);
  bool InRetryList(const WireGuid& guid);
  void HandleProbe(const uint8_t* data, size_t length, const WireAddress& sender,
                   const WireGuid& senderGuid);
  void HandleSchedule(const uint8_t* data, size_t length);
  void HandlePortQuery(const uint8_t* data, size_t length, const WireAddress& sender);
  void HandleNotice(const uint8_t* data, size_t length);

  PunchTransport* transport_ = nullptr;
  uint16_t mostRecentExternalPort_ = 0;
  uint32_t nextActionTime_ = 0;
  WireAddress targetAddress_;
  WireAddress punchServer_;
  std::array<WireAddress, kPrivateAddressCount> privateAddresses_{};
  WireGuid target_;
  uint8_t initiator_ = 0;
  uint32_t index_ = 0;
  uint32_t count_ = 0;
  uint32_t answerLimit_ = 0;
  uint32_t attemptNumber_ = 0;
  uint32_t phase_ = kPrivate;
  PunchSettings settings_;
  std::vector<RetryEntry> retryList_;
  std::mutex closedLock_;
  std::vector<WireAddress> closedConnections_;  // noted by OnConnectionClosed
  std::atomic<uint32_t> scheduled_{0};
  std::atomic<uint32_t> punched_{0};
  std::atomic<uint32_t> over_{0};
};

}  // namespace strova::dvr
