#pragma once
// The frames one channel has asked the DVR for and not yet received. A request names the last
// frame the channel has, so asking for frame g sends g - 1; the window keeps asking ahead,
// never for more frames than the channel has room for, and takes an arriving frame only in
// turn: newer than the last one taken and not beyond the newest one asked for. No clock of
// its own: the worker passes `now` in.
#include <array>
#include <cstdint>

namespace strova::dvr {

// Frames in flight per channel at most; the channel's free buffers bound it further.
inline constexpr int kMaxFramesInFlight = 32;
// An outstanding frame is given up (and asked for again) after this many measured frame
// round trips, but never sooner than the floor nor later than the ceiling.
inline constexpr uint32_t kGiveUpRoundTrips = 4;
inline constexpr uint32_t kGiveUpFloorMs = 2000;
inline constexpr uint32_t kGiveUpCeilingMs = 30000;

// Frames a channel asks for together once it has room for them: one request and one burst of
// answers for several frames, instead of a request, a reply and a wake-up of the worker and
// the transport for every frame. A quarter of the frames in flight leaves the other three
// quarters (and the frames queued) to cover the round trip meanwhile; a small setting keeps
// asking frame by frame.
inline int RefillBatch(int framesInFlight) { return framesInFlight / 4 > 1 ? framesInFlight / 4 : 1; }

class ChannelWindow {
 public:
  // A new recording or a new position: nothing is outstanding, frames after `last` follow.
  // The answers to requests of before still come first (the DVR answers in the order it is
  // asked): until as many frames have come, only frame `last` + 1 is taken, so an old answer
  // further ahead cannot pass for a new one and skip the frames between.
  void Restart(uint64_t last);
  // Nothing is outstanding any more (stopped, paused, at the end, no peer); frames already
  // asked for are still taken in turn if they come.
  void Forget() { count_ = 0; }
  // The end mark `frame` was taken: the marks that answer the requests past the end are out
  // of turn, and asking again (a start after the end) asks for the mark again.
  void End(uint64_t frame);

  // The next request when fewer than `limit` frames are outstanding: *requestField is the
  // value of the request's frame-number field (the frame before the one asked for).
  bool NextRequest(int limit, uint32_t now_ms, uint64_t* requestField);

  // An arriving frame: true when it is in turn and is to be handed to the channel. Frames
  // older than it that are still outstanding are forgotten (the DVR answers in order: they
  // will not come). *roundTripMs is set (and true
  // returned in *measured) when the frame answers an outstanding request asked for once.
  bool Accept(uint64_t frame, uint32_t now_ms, bool* measured, uint32_t* roundTripMs);

  // Forgets requests made `bound_ms` or more ago.
  void GiveUpOlderThan(uint32_t now_ms, uint32_t bound_ms);

  int in_flight() const { return count_; }
  // When the oldest outstanding request was made (requests are kept in the order made);
  // only meaningful while in_flight() > 0.
  uint32_t oldest_asked_ms() const { return asked_[0].at_ms; }
  uint64_t last() const { return last_; }
  uint64_t newest_asked() const { return newest_; }
  bool IsOutstanding(uint64_t frame) const;

 private:
  struct Asked {
    uint64_t frame = 0;
    uint32_t at_ms = 0;
  };
  void RemoveAt(int i);

  std::array<Asked, kMaxFramesInFlight> asked_{};
  int count_ = 0;
  uint64_t last_ = 0;    // the last frame taken (or the position restarted from)
  uint64_t newest_ = 0;  // the newest frame asked for since the last restart
  uint64_t newest_given_up_ = 0;
  // Requests sent and not yet answered by some frame, across Forget; and how many of the
  // coming frames answer requests of before the last restart.
  int unanswered_ = 0;
  int stale_ = 0;
};

// A smoothed frame round trip (request to complete frame), for the give-up bound.
class FrameRoundTrip {
 public:
  void Add(uint32_t sample_ms);
  // How long an outstanding request is waited for.
  uint32_t GiveUpBound() const;
  bool measured() const { return measured_; }
  uint32_t smoothed_ms() const { return smoothed_ms_; }

 private:
  bool measured_ = false;
  uint32_t smoothed_ms_ = 0;
};

}  // namespace strova::dvr
