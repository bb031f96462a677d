/*
 * Starts and stops the whole library inside one process and checks what each transition leaves in
 * the one state object that Library() returns. That object outlives every start and stop, so each
 * test ends with LibraryUninit; a library left running would turn the next test's start into one
 * that changes nothing. Real UDP ports are bound along the way, and the tests read the bound port
 * back from the live transport.
 */
#include "core/library_lifecycle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/library_parts.h"
#include "core/library_state.h"
#include "transport/net_transport.h"
#include "video/video_renderer.h"

namespace strova::core {
namespace {

// Needs a running library: after LibraryUninit the transport pointer is null.
uint16_t BoundPortOfTransport() {
  return Library().transport->GetInternalAddress(transport::kUnsetAddress, 0).port;
}

TEST(LibraryLifecycle, InitBuildsThirtyTwoChannelsOnOneBlockAndUninitReleasesAll) {
  ASSERT_EQ(LibraryInit(0, 1), 1u);
  LibraryState& library = Library();
  EXPECT_TRUE(library.running);
  EXPECT_EQ(library.connection.channelCount.load(), 32);
  ASSERT_EQ(library.channels.size(), 32u);
  // Borrowed from the state, which owns the block, and good only until LibraryUninit. Channel 3,
  // for example, must start at block + 3 * kChannelRegionBytes.
  const uint8_t* block = library.frameBlock.get();
  for (int c = 0; c < 32; ++c) {
    const playback::ChannelContext& channel = *library.channels[c];
    EXPECT_EQ(channel.channelNumber, c);
    // Each channel its own region of the block, in order, with room for five of the
    // largest frames before it knows its recording.
    EXPECT_EQ(library.channels[c]->buffers.region(),
              block + static_cast<size_t>(c) * playback::kChannelRegionBytes);
    EXPECT_EQ(library.channels[c]->buffers.QueuedCount(), 0);
    EXPECT_EQ(library.channels[c]->buffers.FrameRoom(), 5);
  }
  EXPECT_EQ(library.slots.FreeCount(), 32u);
  EXPECT_NE(library.workerThread, nullptr);
  ASSERT_FALSE(library.decodeThreads.empty());
  for (platform::HANDLE thread : library.decodeThreads) EXPECT_NE(thread, nullptr);
  EXPECT_EQ(static_cast<int>(library.decodeThreads.size()), library.parts->decodeLoop->Threads());
  EXPECT_TRUE(library.transport->IsActive());
  EXPECT_NE(BoundPortOfTransport(), 0);
  EXPECT_EQ(LibraryUninit(), 1u);
  EXPECT_FALSE(library.running);
  EXPECT_TRUE(library.channels.empty());
  EXPECT_EQ(library.transport, nullptr);
  EXPECT_EQ(library.workerThread, nullptr);
  EXPECT_TRUE(library.decodeThreads.empty());
  EXPECT_EQ(LibraryUninit(), 1u) << "a second stop is harmless";
}

TEST(LibraryLifecycle, RequestedPortIsUsedAndAHeldPortFallsBackToAnyPort) {
  // Find a free port, then ask for it.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed sin_port makes bind pick a free port, and getsockname then tells which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  // Held: the library starts on a port of its own choice.
  ASSERT_EQ(LibraryInit(port, 0), 1u);
  EXPECT_NE(BoundPortOfTransport(), port);
  LibraryUninit();
  // Must come before the next start, or the port would still be held and the library would fall
  // back again.
  close(s);
  // Free now: the library takes it; high bits of the argument are ignored.
  ASSERT_EQ(LibraryInit(static_cast<int32_t>(0x70000u | port), 0), 1u);
  EXPECT_EQ(BoundPortOfTransport(), port);
  LibraryUninit();
}

TEST(LibraryLifecycle, DisplayModeOutsideTheRangeCountsAsOne) {
  ASSERT_EQ(LibraryInit(0, 7), 1u);
  EXPECT_EQ(Library().renderer->state().displayMode, 1);
  LibraryUninit();
}

TEST(LibraryLifecycle, RepeatedStartsAndStopsInOneProcess) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(LibraryInit(0, 1), 1u) << i;
    EXPECT_EQ(LibraryInit(0, 1), 1u) << "a second start while running changes nothing";
    EXPECT_EQ(Library().slots.FreeCount(), 32u);
    // Leaves a count other than 32 behind, so the check after the loop can tell a reset from a
    // value that was merely kept.
    Library().connection.channelCount = 4;
    ASSERT_EQ(LibraryUninit(), 1u);
  }
  ASSERT_EQ(LibraryInit(0, 1), 1u);
  EXPECT_EQ(Library().connection.channelCount.load(), 32) << "Init resets the channel count";
  LibraryUninit();
}

}  // namespace
}  // namespace strova::core
