#pragma once
// One slot of the peer table.
#include <cstdint>

#include "transport/connected_message.h"
#include "transport/peer_address.h"
#include "transport/peer_guid.h"
#include "transport/peer_state.h"
#include "transport/reliable_link.h"

namespace strova::transport {

inline constexpr int kPingSamples = 5;
inline constexpr uint16_t kNoPing = 65535;

struct PingSample {
  uint16_t pingMs = kNoPing;
  uint32_t clockDifference = 0;
};

struct PeerEntry {
  uint32_t index = 0;  // position in the table
  bool inUse = false;
  PeerAddress address;
  PeerAddress seenAddress;
  PeerAddress remoteLocalAddresses[kReportedLocalAddresses];
  ReliableLink link{SendMode::kAdaptive};
  bool weInitiated = false;
  PingSample pingSamples[kPingSamples];
  uint32_t nextPingSample = 0;
  uint16_t lowestPing = kNoPing;
  uint32_t nextPingTime = 0;
  uint32_t lastReliableSend = 0;
  uint32_t connectionTime = 0;
  uint32_t socketIndex = 0;
  PeerGuid guid;
  int mtu = 1492;
  uint32_t state = kNoState;
  // The core's bookkeeping: when the entry is next stepped (StepSchedule), and whether it
  // counts against the incoming limit.
  uint64_t scheduledUs = UINT64_MAX;
  uint32_t scheduleStamp = 0;
  bool changeListed = false;
  bool countedIncoming = false;

  // The clock difference of the sample with the lowest ping; 0 without samples.
  uint32_t LowestPingClockDifference() const;
  // Mean of the valid samples, -1 without any.
  int AveragePing() const;
};

}  // namespace strova::transport
