#pragma once
// A DVR without sockets: logins, queries, recording lists and video from a RecordingCatalog,
// per-channel play positions for 32 channels, registration at a rendezvous server and the
// answering side of hole punching (through the library's PunchClient). Fed connection events,
// messages and the time in milliseconds; answers through PeerOutput. Fault options make it
// misbehave on purpose, for tests of the library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "dvr/punch_client.h"
#include "dvr/punch_transport.h"
#include "dvr/video_messages.h"
#include "peers/failure_backoff.h"
#include "peers/peer_output.h"
#include "peers/recording_catalog.h"

namespace strova::peers {

inline constexpr int kDvrChannels = 32;
inline constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();

struct DvrUser {
  std::string name;
  std::string password;
};

struct DvrFaults {
  uint32_t drop_every_nth_fragment = 0;    // 0: none dropped
  bool reorder_fragments = false;          // each frame's fragments go last to first
  bool wrong_length = false;               // replies one byte too long, fragment lengths off by one
  uint32_t delay_ms = 0;                   // everything we answer is held this long
  uint32_t stop_answering_after = kNever;  // messages handled per connection, then silence
  uint32_t close_after_frames = 0;         // close the connection after that many frames; 0 never
  // Before every N-th frame, fragments no DVR should send: too short, longer or shorter than
  // their length field, frame lengths beyond the limit or wrapping, more data than the frame
  // holds, a stray later piece; 0: none.
  uint32_t bad_fragments_every = 0;
  bool bad_replies = false;  // every reply comes after a cut-off and an oversized copy of it
};

struct DvrConfig {
  std::vector<DvrUser> users;
  uint32_t channel_count = 16;
  DvrFaults faults;
  // Registration at a rendezvous server; an unset server means none.
  WireAddress server;
  std::string lookup_name;
  std::string lookup_password;
  size_t max_fragment_bytes = kMaxFragmentBytes;
  dvr::PunchSettings punch = dvr::LibraryPunchSettings();
  // Failed logins per address before logins from it wait, and how long.
  BackoffRules login_backoff;
};

class DvrCore {
 public:
  // `catalog` and `output` must outlive the core.
  DvrCore(const DvrConfig& config, const RecordingCatalog* catalog, PeerOutput* output);
  ~DvrCore();
  DvrCore(const DvrCore&) = delete;
  DvrCore& operator=(const DvrCore&) = delete;

  void OnConnected(const ConnectionInfo& connection, uint32_t now);
  void OnDisconnected(const WireAddress& address, uint32_t now);
  void OnMessage(const WireAddress& from, const WireGuid& guid, std::span<const uint8_t> message,
                 bool out_of_band, uint32_t now);
  // Sends what the delay fault held back and runs the hole-punching schedule.
  void Tick(uint32_t now);

  bool registered() const { return registered_; }
  size_t SessionCount() const { return sessions_.size(); }
  const FailureBackoff& login_failures() const { return login_failures_; }
  const dvr::PunchClient& punch_client() const { return punch_; }
  // The next frame index of `channel` on the connection with `address`; -1 when not open.
  int64_t ChannelPosition(const WireAddress& address, int channel) const;

 private:
  struct ChannelState {
    const Recording* recording = nullptr;
    uint32_t next_index = 0;  // access unit sent next; frame number next_index + 1
    bool end_logged = false;
    // A seek moved next_index: the next request is answered from there, whatever frame it
    // names (a client that asked before it knew of the seek names a frame of the old place).
    bool seek_pending = false;
  };
  struct Session {
    WireAddress address;
    WireGuid guid;
    WireAddress own_address_seen;
    bool logged_in = false;
    std::string user;
    std::array<ChannelState, kDvrChannels> channels{};
    uint64_t fragments_sent = 0;
    uint32_t frames_sent = 0;
    uint32_t messages_handled = 0;
    bool closing = false;
  };
  struct Held {
    uint32_t due = 0;
    WireAddress to;
    std::vector<uint8_t> bytes;  // empty: close the connection
  };

  // The hole-punching client's view of the transport, made from what the core was told.
  class PunchBridge : public dvr::PunchTransport {
   public:
    explicit PunchBridge(DvrCore* core) : core_(core) {}
    bool IsConnected(const WireAddress& address) override;
    WireAddress AddressOfGuid(const WireGuid& guid) override;
    WireAddress ExternalAddressSeenBy(const WireAddress& peer) override;
    void SendStream(const uint8_t* data, size_t length, const WireAddress& to) override;
    void SendOffline(const WireAddress& to, uint8_t innerCode, const uint8_t* data,
                     size_t length) override;
    void InjectAtHead(const uint8_t message[2], const WireAddress& sender,
                      const WireGuid& guid) override;
    bool IsServer(const WireAddress& address) override;
    uint32_t NowMs() override;

   private:
    DvrCore* core_;
  };

  Session* FindSession(const WireAddress& address);
  const Session* FindSession(const WireAddress& address) const;
  void HandleServerMessage(std::span<const uint8_t> message);
  void HandleSessionMessage(Session& session, std::span<const uint8_t> message);
  void HandleLogin(Session& session, std::span<const uint8_t> message);
  void HandleQuery(Session& session, std::span<const uint8_t> message);
  void HandleOpen(Session& session, std::span<const uint8_t> message);
  void HandleSeek(Session& session, std::span<const uint8_t> message);
  void HandleDayList(Session& session, uint8_t slot);
  void HandleRecordingList(Session& session, std::span<const uint8_t> message);
  void HandleFrameRequests(Session& session, std::span<const uint8_t> message);
  // The frame after `last_frame` (the request's field: the last frame the client has).
  void SendFrame(Session& session, uint8_t channel, uint64_t last_frame);
  void SendFragment(Session& session, const dvr::FragmentHeader& header, const uint8_t* data);
  void SendBadFragments(Session& session, const dvr::FragmentHeader& frame);
  // A reply: the wrong-length fault makes it one byte longer.
  void Reply(const Session& session, std::span<const uint8_t> bytes);
  // Everything we answer goes through here, so the delay fault holds it all.
  void Emit(const WireAddress& to, std::span<const uint8_t> bytes);
  void CloseSession(Session& session);
  void Log(const std::string& line);

  DvrConfig config_;
  const RecordingCatalog* catalog_;
  PeerOutput* output_;
  std::vector<Session> sessions_;
  std::deque<Held> held_;
  uint32_t now_ = 0;
  bool server_connected_ = false;
  bool registered_ = false;
  WireGuid server_guid_;
  WireAddress own_address_seen_by_server_;
  std::vector<uint8_t> scratch_;  // one fragment or reply being built
  FailureBackoff login_failures_;
  uint32_t last_sweep_ = 0;
  PunchBridge bridge_;
  dvr::PunchClient punch_;
};

}  // namespace strova::peers
