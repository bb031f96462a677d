#pragma once
// What the rendezvous server asks of a relay when it schedules a punch attempt.
#include "peers/relay_core.h"

namespace strova::peers {

// A relay the server can offer a punch attempt (see relay_core.h).
class PunchRelay {
 public:
  virtual ~PunchRelay() = default;
  // On success the relay addresses the requester and the target are to probe.
  virtual RelayOpenResult OpenPair(const RelayPairRequest& request, WireAddress* requester_side,
                                   WireAddress* target_side) = 0;
};

}  // namespace strova::peers
