// The network worker with frames in flight: each channel asks ahead within its free buffers,
// takes frames only in turn and never waits for another channel.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "dvr/network_worker.h"
#include "dvr/video_messages.h"
#include "dvr/worker_fakes.h"

namespace strova::dvr {
namespace {

using testing::FakeChannelSink;
using testing::FakeTime;
using testing::FakeWorkerLink;

const WireAddress kDvr{0x1405A8C0u, 9000};
constexpr uint32_t kStart = 7000000;

// (channel, request field) of every record sent, in order.
using Requests = std::vector<std::pair<int, uint64_t>>;

// A whole frame in one fragment; an end mark when `end`.
std::vector<uint8_t> FrameMessage(uint8_t channel, uint64_t frame, bool end = false) {
  FragmentHeader header;
  header.channel = channel;
  header.frame_number = frame;
  header.frame_length = end ? 0 : 4;
  header.frame_marker = end ? kMarkerEndOfRecording : 0;
  header.fragment_length = static_cast<uint16_t>(kFragmentHeaderBytes + header.frame_length);
  const auto head = BuildFragmentHeader(header);
  std::vector<uint8_t> m(head.begin(), head.end());
  for (uint32_t i = 0; i < header.frame_length; ++i) m.push_back(static_cast<uint8_t>(frame + i));
  return m;
}

class WindowWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTime::Reset(kStart);
    ASSERT_TRUE(slots_.Create());
    parts_.state = &state_;
    parts_.link = &link_;
    parts_.slots = &slots_;
    parts_.recordingList = nullptr;
    parts_.channels = &channels_;
    parts_.nowMs = &FakeTime::Now;
    parts_.sleepMs = &FakeTime::Sleep;
    parts_.framesInFlight = 5;
    state_.peerAddress.Store(kDvr);
    state_.loggedIn.store(1);
    link_.connected = {kDvr};
    worker_ = std::make_unique<NetworkWorker>(parts_);
  }

  // Every request sent since the last call.
  Requests Sent() {
    Requests out;
    for (const auto& m : link_.sent) {
      EXPECT_EQ(m.to, kDvr);
      EXPECT_EQ(m.bytes.size() % kFrameRequestRecordBytes, 0u);
      EXPECT_LE(m.bytes.size(), kFrameRequestRecordBytes * kMaxFrameRequests) << "wire limit";
      std::array<FrameRequestRecord, kMaxFrameRequests> records;
      size_t count = 0;
      EXPECT_TRUE(ParseFrameRequests(m.bytes, records, count));
      for (size_t i = 0; i < count; ++i)
        out.emplace_back(records[i].channel, records[i].frame_number);
    }
    link_.sent.clear();
    return out;
  }

  void Arrive(uint8_t channel, uint64_t frame, bool end = false) {
    link_.Queue(FrameMessage(channel, frame, end), kDvr);
  }

  std::vector<uint64_t> Delivered(uint8_t channel) const {
    std::vector<uint64_t> numbers;
    for (const auto& f : channels_.frames) {
      if (f.channel == channel) numbers.push_back(f.frameNumber);
    }
    return numbers;
  }

  ConnectionState state_;
  FakeWorkerLink link_;
  RequestSlotTable slots_;
  FakeChannelSink channels_;
  NetworkWorkerParts parts_;
  std::unique_ptr<NetworkWorker> worker_;
};

TEST_F(WindowWorkerTest, KeepsAsManyInFlightAsTheChannelHasFreeBuffersAndNoMore) {
  struct Case {
    const char* name;
    int32_t free;
    int cap;  // the setting
    size_t asked;
  };
  const Case cases[] = {
      {"five free", 5, 5, 5},
      {"three free", 3, 5, 3},
      {"none free", 0, 5, 0},
      {"setting 2", 5, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.sent.clear();
    channels_ = {};
    parts_.framesInFlight = c.cap;
    worker_ = std::make_unique<NetworkWorker>(parts_);
    channels_.Want(3);
    channels_.positions[3].freeBuffers = c.free;
    worker_->RunPass();
    Requests expected;
    for (uint64_t f = 0; f < c.asked; ++f) expected.emplace_back(3, f);
    EXPECT_EQ(Sent(), expected) << "frames 1, 2, ... after an open: fields 0, 1, ...";
    worker_->RunPass();
    EXPECT_TRUE(Sent().empty()) << "asked for once, not again";
  }
  // Five free buffers: arriving frames take buffers, so only what the decode loop frees is
  // asked for again.
  parts_.framesInFlight = 5;
  channels_ = {};
  worker_ = std::make_unique<NetworkWorker>(parts_);
  channels_.Want(0);
  worker_->RunPass();
  ASSERT_EQ(Sent().size(), 5u);
  Arrive(0, 1);
  Arrive(0, 2);
  worker_->RunPass();
  EXPECT_EQ(Delivered(0), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(Sent().empty()) << "3 in flight + 2 queued fill the five buffers";
  channels_.Free(0);
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{0, 5}})) << "the frame after 5";
  EXPECT_EQ(worker_->window(0).in_flight() + (5 - channels_.positions[0].freeBuffers), 5);
}

TEST_F(WindowWorkerTest, RoomIsRefilledInBatchesOfAQuarterOfTheFramesInFlight) {
  parts_.framesInFlight = 16;  // batches of four
  worker_ = std::make_unique<NetworkWorker>(parts_);
  channels_.Want(0);
  channels_.positions[0].freeBuffers = 8;
  worker_->RunPass();
  Requests first;
  for (uint64_t f = 0; f < 8; ++f) first.emplace_back(0, f);
  EXPECT_EQ(Sent(), first) << "an open asks for all the room at once";
  // Frames late on their way leave the channel dry: it asks for its room at once.
  Arrive(0, 1);
  Arrive(0, 2);
  worker_->RunPass();
  channels_.Free(0);
  channels_.Free(0);
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{0, 8}, {0, 9}})) << "six in flight, two free, none queued";
  for (uint64_t frame = 3; frame <= 10; ++frame) Arrive(0, frame);
  worker_->RunPass();
  ASSERT_EQ(Delivered(0).size(), 10u);
  // With frames queued, the decode loop's takes one by one: three frames of room ask for
  // nothing yet...
  for (int taken = 1; taken <= 3; ++taken) {
    channels_.Free(0);
    worker_->RunPass();
    EXPECT_TRUE(Sent().empty()) << taken << " taken";
  }
  // ...the fourth asks for the four in one message.
  channels_.Free(0);
  worker_->RunPass();
  EXPECT_EQ(link_.sent.size(), 1u);
  EXPECT_EQ(Sent(), (Requests{{0, 10}, {0, 11}, {0, 12}, {0, 13}}));
  // Buffers for only a few frames are asked for in batches of at most half of them, so
  // they are never drained waiting for a batch.
  channels_ = {};
  worker_ = std::make_unique<NetworkWorker>(parts_);
  channels_.Want(1);
  channels_.positions[1].freeBuffers = 3;
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{1, 0}, {1, 1}, {1, 2}}));
  for (uint64_t frame = 1; frame <= 3; ++frame) Arrive(1, frame);
  worker_->RunPass();
  channels_.Free(1);
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{1, 3}})) << "one free of three held: a batch of one";
}

TEST_F(WindowWorkerTest, AChannelWithFramesArrivingDoesNotWaitForAnother) {
  channels_.Want(0);
  channels_.Want(1);
  channels_.positions[0].freeBuffers = 2;
  channels_.positions[1].freeBuffers = 2;
  worker_->RunPass();
  // One frame of each channel at a time, so no channel's first frame waits behind another's.
  EXPECT_EQ(Sent(), (Requests{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  // Channel 0's frames never come; channel 1's do and are decoded at once.
  for (uint64_t frame = 1; frame <= 6; ++frame) {
    Arrive(1, frame);
    worker_->RunPass();
    channels_.Free(1);
    FakeTime::now += 40;
  }
  worker_->RunPass();
  EXPECT_EQ(Delivered(1), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  const Requests sent = Sent();
  EXPECT_EQ(sent, (Requests{{1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}));
  EXPECT_EQ(worker_->window(0).in_flight(), 2) << "channel 0 still waits, alone";
}

TEST_F(WindowWorkerTest, DuplicatesAndFramesOutOfTurnAreDroppedByNumber) {
  channels_.Want(2);
  worker_->RunPass();  // frames 1 to 5
  ASSERT_EQ(Sent().size(), 5u);
  for (uint64_t frame : {1, 1, 3, 2, 9, 0, 4, 4, 5, 3}) Arrive(2, frame);
  worker_->RunPass();
  EXPECT_EQ(Delivered(2), (std::vector<uint64_t>{1, 3, 4, 5}));
  EXPECT_EQ(Sent(), (Requests{{2, 5}})) << "one buffer left";
  // The same with a seek back in between: frames of the old place that were on their way
  // are dropped, frames of the new one taken.
  channels_.frames.clear();
  channels_.positions[2].freeBuffers = 5;
  channels_.Restart(2, 200);
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{2, 200}, {2, 201}, {2, 202}, {2, 203}, {2, 204}}));
  for (uint64_t frame : {6, 7, 201, 202, 203, 11}) Arrive(2, frame);
  // A second seek while 203 is on its way: it and 11 (not asked for since) are out of turn.
  const int before = link_.receives;
  link_.onReceive = [&](int receives) {
    if (receives - before == 5) channels_.Restart(2, 10);
  };
  worker_->RunPass();
  EXPECT_EQ(Delivered(2), (std::vector<uint64_t>{201, 202}));
  EXPECT_EQ(Sent(), (Requests{{2, 10}, {2, 11}, {2, 12}})) << "three buffers left";
}

TEST_F(WindowWorkerTest, TheEndMarkEndsTheRecordingOnceWithRequestsPastIt) {
  // A recording of 3 frames: the DVR answers every request past it with the end mark 4.
  channels_.Want(0);
  worker_->RunPass();
  ASSERT_EQ(Sent().size(), 5u);
  for (uint64_t frame : {1, 2, 3}) Arrive(0, frame);
  for (int i = 0; i < 2; ++i) Arrive(0, 4, true);
  worker_->RunPass();
  ASSERT_EQ(channels_.frames.size(), 4u);
  EXPECT_EQ(channels_.frames[3].kind, FrameKind::kEndOfRecording);
  EXPECT_EQ(worker_->window(0).in_flight(), 0) << "requests past the end are forgotten";
  // Started again after the end: the end is asked for again, its late marks change nothing.
  channels_.positions[0].wants = true;
  channels_.positions[0].freeBuffers = 1;
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{0, 3}}));
  Arrive(0, 4, true);
  Arrive(0, 4, true);
  worker_->RunPass();
  ASSERT_EQ(channels_.frames.size(), 5u);
  EXPECT_EQ(channels_.frames[4].kind, FrameKind::kEndOfRecording);
}

TEST_F(WindowWorkerTest, ARequestNeverAnsweredIsGivenUpAndAskedAgain) {
  channels_.Want(0);
  channels_.positions[0].freeBuffers = 2;
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{0, 0}, {0, 1}}));
  FakeTime::now += kGiveUpFloorMs - 1;
  worker_->RunPass();
  EXPECT_TRUE(Sent().empty());
  FakeTime::now += 1;
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{0, 0}, {0, 1}})) << "nothing measured: given up after 2 s";
  // Frames asked for twice say nothing about the round trip; frames asked for once that
  // took 1.5 s make the bound four smoothed round trips.
  const auto answerAfter = [&](uint32_t ms, uint64_t first) {
    FakeTime::now += ms;
    Arrive(0, first);
    Arrive(0, first + 1);
    worker_->RunPass();
    channels_.Free(0);
    channels_.Free(0);
    worker_->RunPass();
  };
  answerAfter(1500, 1);
  EXPECT_EQ(worker_->frame_round_trip().GiveUpBound(), kGiveUpFloorMs);
  EXPECT_EQ(Sent(), (Requests{{0, 2}, {0, 3}}));
  answerAfter(1500, 3);
  EXPECT_EQ(worker_->frame_round_trip().GiveUpBound(), 6000u);
  EXPECT_EQ(Sent(), (Requests{{0, 4}, {0, 5}}));
  FakeTime::now += 5999;
  worker_->RunPass();
  EXPECT_TRUE(Sent().empty());
  FakeTime::now += 1;
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{0, 4}, {0, 5}}));
}

TEST_F(WindowWorkerTest, StopPeerLossAndManyChannelsShareTheWireFormat) {
  // 32 channels with five buffers each: 160 records, at most 32 to a message.
  for (int p = 0; p < 32; ++p) channels_.Want(p);
  worker_->RunPass();
  EXPECT_EQ(link_.sent.size(), 5u);
  EXPECT_EQ(Sent().size(), 160u);
  // Stopped (or paused): its requests are forgotten; started again, it asks afresh.
  channels_.positions[7].wants = false;
  worker_->RunPass();
  EXPECT_EQ(worker_->window(7).in_flight(), 0);
  channels_.positions[7].wants = true;
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}}));
  // No peer: nothing outstanding, and the worker waits the longest for a message.
  link_.connected.clear();
  worker_->RunPass();
  link_.waits.clear();
  FakeTime::sleeps.clear();
  worker_->RunPass();
  EXPECT_EQ(link_.waits, std::vector<uint32_t>{kWorkerLongestWaitMs});
  EXPECT_TRUE(FakeTime::sleeps.empty()) << "nothing taken, nothing asked: no gather";
  for (int p = 0; p < 32; ++p) EXPECT_EQ(worker_->window(p).in_flight(), 0);
  link_.connected = {kDvr};
  worker_->RunPass();
  EXPECT_EQ(Sent().size(), 160u);
}

// The wait for a message ends when the oldest request is given up; a wake from the decode
// side (a frame taken, so room for another) ends it at once and the worker asks then, not
// at the give-up.
TEST_F(WindowWorkerTest, WaitsUntilTheGiveUpAndAsksAtOnceWhenWokenForRoom) {
  channels_.Want(0);
  channels_.positions[0].freeBuffers = 2;
  worker_->RunPass();
  EXPECT_EQ(Sent(), (Requests{{0, 0}, {0, 1}}));
  link_.waits.clear();
  link_.onWait = [&](uint32_t) { Arrive(0, 1); };  // frame 1 comes during the wait
  worker_->RunPass();
  EXPECT_EQ(link_.waits, std::vector<uint32_t>{kWorkerLongestWaitMs})
      << "the give-up (2 s) is further off than the longest wait";
  EXPECT_EQ(Delivered(0), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(Sent().empty()) << "one buffer holds frame 1, the other waits for frame 2";
  // Frame 2 is outstanding since the first pass: the next wait ends when it is given up.
  FakeTime::now += 1500;
  link_.onWait = [&](uint32_t) {
    channels_.Free(0);
    link_.Wake();
  };
  worker_->RunPass();
  EXPECT_EQ(link_.waits.back(), kGiveUpFloorMs - 1500);
  EXPECT_EQ(FakeTime::now, kStart + 1500) << "the wake ended the wait at once";
  EXPECT_EQ(Sent(), (Requests{{0, 2}})) << "asked for the frame there is room for now";
  EXPECT_EQ(link_.wakes, 1);
  EXPECT_EQ(FakeTime::sleeps, std::vector<uint32_t>(3, kBusyGatherMs))
      << "each pass took or asked for something, and gathered after";
}

}  // namespace
}  // namespace strova::dvr
