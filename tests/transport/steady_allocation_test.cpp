// A steady stream of frames must not allocate: after a warm-up, every path a frame takes
// through the transport reuses what the first frames left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "transport/internal_message.h"
#include "transport/net_packet.h"
#include "transport/net_transport.h"
#include "transport/reliable_link.h"
#include "transport/udp_transport.h"

namespace {

// Counts allocations on threads that opened a window (or on every thread when
// `gEveryThread`). The plain build counts malloc itself, so C allocations are seen too;
// under the sanitizers, whose runtimes own malloc, operator new is counted.
std::atomic<uint64_t> gAllocations{0};
std::atomic<bool> gEveryThread{false};
thread_local bool tCounting = false;

void Count() {
  if (tCounting || gEveryThread.load(std::memory_order_relaxed)) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
}

class CountingWindow {
 public:
  CountingWindow() { tCounting = true; }
  ~CountingWindow() { tCounting = false; }
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STROVA_COUNT_NEW 1
#else
#define STROVA_COUNT_NEW 0
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t bytes) {
  Count();
  return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes) {
  Count();
  return __libc_calloc(count, bytes);
}
void* realloc(void* block, std::size_t bytes) {
  Count();
  return __libc_realloc(block, bytes);
}
}
#endif

namespace {
void* CountedAllocate(std::size_t bytes) {
  if (STROVA_COUNT_NEW) Count();
  return std::malloc(bytes == 0 ? 1 : bytes);
}
}  // namespace

#include "support/replace_operator_new.inc"

namespace strova::transport {
namespace {

// Datagrams in flight between the two links, in fixed slots so the harness itself
// allocates nothing.
class Wire final : public LinkOutput {
 public:
  static constexpr size_t kSlots = 2048;
  void SendLinkDatagram(const uint8_t* data, uint32_t bytes) override {
    ASSERT_LT(count_, kSlots);
    ASSERT_LE(bytes, sizeof(Slot::bytes));
    Slot& slot = slots_[(first_ + count_) % kSlots];
    std::memcpy(slot.bytes, data, bytes);
    slot.length = bytes;
    ++count_;
  }
  template <typename Receive>
  void DeliverAll(Receive receive) {
    while (count_ > 0) {
      const Slot& slot = slots_[first_];
      receive(slot.bytes, slot.length);
      first_ = (first_ + 1) % kSlots;
      --count_;
    }
  }

 private:
  struct Slot {
    uint8_t bytes[1600];
    uint32_t length = 0;
  };
  std::array<Slot, kSlots> slots_{};
  size_t first_ = 0, count_ = 0;
};

// The library asks for a frame (a small reliable ordered request); the DVR answers with a
// frame split into chunks. Returns the allocations counted inside the links' calls.
uint64_t RunFrames(ReliableLink& library, ReliableLink& dvr, Wire& toDvr, Wire& toLibrary,
                   uint64_t& nowUs, int frames, uint32_t frameBytes) {
  std::vector<uint8_t> frame(frameBytes);
  const uint8_t request[12] = {0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const PeerAddress libraryAddress{0x0100007F, 1000};
  const PeerAddress dvrAddress{0x0100007F, 2000};
  const uint64_t before = gAllocations.load();
  for (int n = 0; n < frames; ++n) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(n + i);
    {
      CountingWindow window;
      library.Send(request, sizeof request * 8, 1, kReliableOrdered, 0, false, 1492, nowUs);
    }
    bool gotRequest = false, gotFrame = false;
    for (int step = 0; step < 2000 && !gotFrame; ++step) {
      nowUs += 1000;
      {
        CountingWindow window;
        library.Update(&toDvr, 1492, nowUs, 0, nullptr, dvrAddress);
        dvr.Update(&toLibrary, 1492, nowUs, 0, nullptr, libraryAddress);
      }
      toDvr.DeliverAll([&](const uint8_t* data, uint32_t length) {
        CountingWindow window;
        EXPECT_TRUE(dvr.ReceiveDatagram(data, length, nowUs, nullptr, libraryAddress));
        uint8_t* message = nullptr;
        uint32_t bits = 0;
        while (dvr.TakeMessage(&message, &bits)) {
          gotRequest = true;
          FreeMessageData(message);
          dvr.Send(frame.data(), frameBytes * 8, 1, kReliableOrdered, 0, false, 1492, nowUs);
        }
      });
      toLibrary.DeliverAll([&](const uint8_t* data, uint32_t length) {
        CountingWindow window;
        EXPECT_TRUE(library.ReceiveDatagram(data, length, nowUs, nullptr, dvrAddress));
        uint8_t* message = nullptr;
        uint32_t bits = 0;
        while (library.TakeMessage(&message, &bits)) {
          EXPECT_EQ(bits, frameBytes * 8);
          EXPECT_EQ(message[frameBytes - 1], static_cast<uint8_t>(n + frameBytes - 1));
          gotFrame = true;
          FreeMessageData(message);
        }
      });
    }
    EXPECT_TRUE(gotRequest);
    EXPECT_TRUE(gotFrame) << "frame " << n;
  }
  return gAllocations.load() - before;
}

TEST(SteadyAllocation, FramesThroughTwoLinksAllocateNothingAfterWarmUp) {
  for (uint32_t frameBytes : {900u, 20'000u, 120'000u}) {
    SCOPED_TRACE(frameBytes);
    ReliableLink library, dvr;
    static Wire toDvr, toLibrary;
    uint64_t nowUs = 5'000'000;
    library.Reset(nowUs);
    dvr.Reset(nowUs);
    const uint64_t warmUp = RunFrames(library, dvr, toDvr, toLibrary, nowUs, 400, frameBytes);
    EXPECT_GT(warmUp, 0u);  // the counter sees the first frames' allocations
    EXPECT_EQ(RunFrames(library, dvr, toDvr, toLibrary, nowUs, 300, frameBytes), 0u);
  }
}

// Requests over loopback: the caller's copy and command queue, the event threads' sends,
// receipts and acknowledgements, the packet queue and its release.
TEST(SteadyAllocation, LoopbackRequestsAllocateNothingAfterWarmUp) {
  static const uint8_t kPassword[16] = {'p', 'e', 'e', 'r', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::unique_ptr<NetTransport> senderOwner(CreateNetTransport());
  std::unique_ptr<NetTransport> receiverOwner(CreateNetTransport());
  auto& sender = static_cast<UdpTransport&>(*senderOwner);
  auto& receiver = static_cast<UdpTransport&>(*receiverOwner);
  SocketSpec spec;
  std::strcpy(spec.host, "127.0.0.1");
  receiver.SetAcceptPassword(kPassword, 16);
  ASSERT_TRUE(receiver.Start(2, 1, &spec, 1));
  receiver.SetIncomingLimit(1);
  ASSERT_TRUE(sender.Start(2, 1, &spec, 1));
  const PeerAddress to{kLoopbackIp, receiver.BoundPortOf(0)};
  ASSERT_TRUE(sender.Connect("127.0.0.1", to.port, kPassword, 16, 0, 10, 200));
  for (int i = 0; i < 2500 && !sender.IsConnected(to, 0, 0); ++i) {
    while (NetPacket* p = receiver.Receive()) receiver.ReleasePacket(p);
    while (NetPacket* p = sender.Receive()) sender.ReleasePacket(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(sender.IsConnected(to, 0, 0));

  const uint8_t request[24] = {0x80, 1, 2, 3};
  auto exchange = [&](int count) {
    uint64_t counted = 0;
    int received = 0;
    for (int n = 0; n < count; ++n) {
      const uint64_t before = gAllocations.load();
      {
        CountingWindow window;
        EXPECT_TRUE(sender.Send(request, sizeof request, 1, kReliableOrdered, 0, to, 0));
      }
      counted += gAllocations.load() - before;
      for (int wait = 0; wait < 2500 && received <= n; ++wait) {
        const uint64_t start = gAllocations.load();
        {
          CountingWindow window;
          while (NetPacket* p = receiver.Receive()) {
            if (p->length == sizeof request && p->data[0] == 0x80) ++received;
            receiver.ReleasePacket(p);
          }
        }
        counted += gAllocations.load() - start;
        if (received <= n) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    EXPECT_EQ(received, count);
    return counted;
  };
  // The warm-up meets every phase of the queues' blocks: a queue of the link's 24-byte
  // receipts turns to a new block every 21 messages, one of pointers every 64, and a block
  // is only given back once the queue has left it, so the most blocks held at once comes
  // when their turns meet, once in 1344 messages.
  exchange(1400);
  // Then nothing allocates, on this thread or on the two event threads. A busy machine can
  // hold an event thread back until a queue is deeper than the warm-up ever made it, which
  // costs a block once; so a round may allocate a little, but allocating per request would
  // show in every round.
  bool quietRound = false;
  uint64_t most = 0;
  for (int round = 0; round < 5 && !quietRound; ++round) {
    const uint64_t everywhere = gAllocations.load();
    gEveryThread = true;
    exchange(300);
    gEveryThread = false;
    const uint64_t counted = gAllocations.load() - everywhere;
    most = std::max(most, counted);
    quietRound = counted == 0;
  }
  EXPECT_TRUE(quietRound) << "every round of 300 requests allocated; the most: " << most;
  EXPECT_LT(most, 30u);
  sender.Stop(0, 0);
  receiver.Stop(0, 0);
}

}  // namespace
}  // namespace strova::transport
