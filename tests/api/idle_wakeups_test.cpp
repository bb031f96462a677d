// A library logged in to a DVR and playing nothing leaves its network threads asleep: the
// transport's event thread and the network worker wake about as often as something is due
// for them, which when idle is once per longest wait. Counted from the waits the threads
// planned, not timed: a slow machine makes every wait longer, never the waits more.
#include <gtest/gtest.h>

#include "core/library_state.h"
#include "playback_fixture.h"
#include "transport/udp_transport.h"

namespace strova::playback_testing {
namespace {

using transport::UdpTransport;

class IdleWakeupsTest : public ConnectedPlaybackTest {};

// At most two wake-ups per second of waiting planned: a wait may end early now and then (a
// keep-alive, the DVR's ping and its acknowledgement), never every millisecond.
void ExpectFewWakeups(const UdpTransport::WaitTally& from, const UdpTransport::WaitTally& to,
                      const char* thread) {
  const uint64_t waits = to.waits - from.waits;
  const uint64_t plannedMs = to.plannedMs - from.plannedMs;
  SCOPED_TRACE(thread);
  EXPECT_GT(waits, 0u);
  EXPECT_LE(waits, 2 * (plannedMs / 1000) + 2)
      << waits << " waits planned to last " << plannedMs << " ms in all";
}

TEST_F(IdleWakeupsTest, LoggedInAndPlayingNothingTheNetworkThreadsWaitTheLongest) {
  auto* transport = dynamic_cast<UdpTransport*>(core::Library().transport);
  ASSERT_NE(transport, nullptr);
  // The worker's wait that began with the login ends first; the span starts after it.
  const uint64_t settled = transport->ReceiverWaits().waits + 1;
  ASSERT_TRUE(WaitUntil([&] { return transport->ReceiverWaits().waits >= settled; }, 10'000));
  const UdpTransport::WaitTally worker = transport->ReceiverWaits();
  const UdpTransport::WaitTally event = transport->EventThreadWaits();
  // Three seconds of the worker's waiting, however busy the machine.
  ASSERT_TRUE(WaitUntil(
      [&] { return transport->ReceiverWaits().plannedMs >= worker.plannedMs + 3000; }, 30'000));
  ExpectFewWakeups(worker, transport->ReceiverWaits(), "network worker");
  ExpectFewWakeups(event, transport->EventThreadWaits(), "transport event thread");
}

}  // namespace
}  // namespace strova::playback_testing
