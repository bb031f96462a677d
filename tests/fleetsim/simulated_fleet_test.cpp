// Simulated recorders and viewers against the rendezvous core on the transport's own core,
// all in one process over a queue of datagrams and a clock the test moves: registration,
// loss and registering again, a lookup that ends in a punch, and the counts of a lookup
// nobody answers and of a punch toward a recorder already being punched.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "fleet_layout.h"
#include "peers/rendezvous_core.h"
#include "peers/transport_shell.h"
#include "simulated_recorder.h"
#include "simulated_viewer.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/peer_state.h"

namespace strova::fleetsim {
namespace {

using transport::PeerAddress;

const PeerAddress kServer{htonl(0x7F000001u), 5191};

// A datagram on its way, with its own copy of the bytes, so the sender's buffer may be reused as
// soon as the send returns.
struct Datagram {
  PeerAddress from;
  PeerAddress to;
  std::vector<uint8_t> bytes;
};

// Datagrams wait here until the test hands them on; `drop` may swallow some.
class DatagramQueue final : public DatagramSender {
 public:
  // The returned number is the index of the port in ports_. Sockets are never removed, so a number
  // stays good for the life of the queue.
  int AddSocket(uint16_t port) {
    ports_.push_back(port);
    return static_cast<int>(ports_.size() - 1);
  }
  // Builds the sender's address from from_ip and the port behind the socket number, then queues
  // without delivering. The number must come from AddSocket, as the index is not checked.
  void SendDatagram(int socket, uint32_t from_ip, const uint8_t* data, uint32_t bytes, uint32_t ip,
                    uint16_t port) override {
    queue.push_back(Datagram{PeerAddress{from_ip, ports_[static_cast<size_t>(socket)]},
                             PeerAddress{ip, port}, std::vector<uint8_t>(data, data + bytes)});
  }

  std::deque<Datagram> queue;
  std::function<bool(const Datagram&)> drop = [](const Datagram&) { return false; };

 private:
  std::vector<uint16_t> ports_;
};

// The rendezvous core behind a transport core of its own, as strova-rendezvous runs it.
class TestServer final : public transport::CoreOutput, public peers::PeerOutput {
 public:
  // The socket is taken from the queue here, so the queue must exist before the server and outlive
  // it. Password and limits are set under the table lock before the table opens.
  TestServer(DatagramQueue* network, const core::Password& password, uint64_t now_us)
      : network_(network),
        socket_(network->AddSocket(kServer.port)),
        core_(Guid(), this, &sinks_),
        rendezvous_(peers::RendezvousConfig{}, this) {
    platform::CriticalSectionLock hold(core_.tableLock());
    transport::CoreSettings& s = core_.settings();
    s.defaultMtu = 1200;
    s.incomingLimit = 64;
    std::memcpy(s.acceptPassword, password.data(), password.size());
    s.acceptPasswordLength = static_cast<uint8_t>(password.size());
    core_.OpenTable(64, now_us);
    core_.SetSocketPresent(0, true);
    PeerAddress local[transport::kReportedLocalAddresses];
    local[0] = kServer;
    core_.SetLocalAddresses(local);
  }

  // Only feeds the transport core. Packets that come out of it wait in delivered_ until the next
  // Service.
  void HandleDatagram(const Datagram& d, uint64_t now_us) {
    platform::CriticalSectionLock hold(core_.tableLock());
    core_.HandleDatagram(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), d.from, 0, now_us);
  }

  // One turn of the server: a transport cycle, the packets it delivered, the rendezvous timers,
  // then a second cycle so that answers queued in this turn can leave in it too.
  void Service(uint64_t now_us) {
    now_us_ = now_us;
    Step(now_us);
    std::vector<transport::NetPacket*> packets;
    // Swapped into a local list because handling a packet calls back into the transport core,
    // which may deliver more. Those go to delivered_ for the next turn and leave this loop's
    // iterators alone.
    packets.swap(delivered_);
    for (transport::NetPacket* p : packets) {
      Handle(*p, static_cast<uint32_t>(now_us / 1000));
      // A delivered packet belongs to this class. It is freed only after Handle, since OnMessage
      // gets a span into the packet's own data.
      transport::FreePacket(p);
    }
    rendezvous_.Tick(static_cast<uint32_t>(now_us / 1000));
    Step(now_us);
  }

  // Ends every connection with a notice, as the program does when it stops.
  void CloseAll() {
    // Works on a copy taken under the lock. The lock is released before the loop because Close
    // takes it itself.
    std::vector<PeerAddress> open;
    {
      platform::CriticalSectionLock hold(core_.tableLock());
      for (const auto& c : connected_) open.push_back(c);
    }
    for (const PeerAddress& a : open) Close(peers::ToWire(a));
  }

  const peers::RendezvousCore& rendezvous() const { return rendezvous_; }

  // transport::CoreOutput
  void SendDatagram(uint32_t, const uint8_t* data, uint32_t bytes, const PeerAddress& to) override {
    network_->SendDatagram(socket_, kServer.ip, data, bytes, to.ip, to.port);
  }
  // Only stores the packet, so the rendezvous core runs later from Service, outside the transport
  // cycle and without the table lock held.
  void DeliverPacket(transport::NetPacket* packet) override { delivered_.push_back(packet); }

  // peers::PeerOutput
  void Send(const peers::WireAddress& to, std::span<const uint8_t> bytes,
            peers::Reliability reliability) override {
    platform::CriticalSectionLock hold(core_.tableLock());
    // The length goes in as bits, so a 10-byte message is passed as 80. The time is that of the
    // current Service, as this interface carries no clock.
    core_.SendImmediate(bytes.data(), static_cast<uint32_t>(bytes.size()) * 8, 1,
                        static_cast<uint32_t>(reliability), 0, false, false, now_us_,
                        peers::FromWire(to));
  }
  // Needs no connection: the message is built as a whole datagram and put straight on the queue,
  // past the core's sending.
  void SendOffline(const peers::WireAddress& to, uint8_t innerCode,
                   std::span<const uint8_t> data) override {
    const auto datagram = transport::BuildOfflineMessage(innerCode, core_.ownGuid(), data.data(),
                                                         static_cast<uint32_t>(data.size()));
    network_->SendDatagram(socket_, kServer.ip, datagram.Data(), datagram.ByteLength(), to.ip,
                           to.port);
  }
  // The notice is queued first, then the connection is set to end after sending. Both happen under
  // one hold of the lock, so no cycle can run between them.
  void Close(const peers::WireAddress& to) override {
    const uint8_t notice = transport::MSG_DISCONNECTION_NOTICE;
    platform::CriticalSectionLock hold(core_.tableLock());
    core_.SendImmediate(&notice, 8, 3, transport::kReliableOrdered, 0, false, false, now_us_,
                        peers::FromWire(to));
    core_.SetConnectionMode(peers::FromWire(to), transport::kDisconnectAfterSending);
  }
  void Log(std::string_view) override {}

 private:
  // Fixed, and different from every machine's: the fixture's Guid fills the last three words with
  // 7, this one with 1.
  static transport::PeerGuid Guid() {
    transport::PeerGuid g;
    g.words[0] = 0x5E12u;
    g.words[1] = g.words[2] = g.words[3] = 1;
    return g;
  }

  // Gives each cycle a later time than the one before, although Service steps twice with the same
  // clock. With now at 5,000 the two cycles run at 5,000 and 5,001, and the next millisecond's at
  // 6,000.
  void Step(uint64_t now_us) {
    const uint64_t at = std::max(now_us, last_step_us_ + 1);
    platform::CriticalSectionLock hold(core_.tableLock());
    core_.RunCycle(at);
    last_step_us_ = at;
  }

  // Turns transport packets into rendezvous calls. Runs without the table lock, because the
  // rendezvous core may answer through Send or Close, which take it.
  void Handle(const transport::NetPacket& p, uint32_t now_ms) {
    const peers::WireAddress from = peers::ToWire(p.sender);
    switch (peers::EventOf(p)) {
      case peers::PacketEvent::kConnected: {
        peers::ConnectionInfo c;
        c.address = from;
        c.guid = peers::ToWire(p.senderGuid);
        c.incoming = true;
        {
          // Held just long enough to copy the addresses out of the peer table. Without an entry
          // they keep their defaults, and the connection is still reported.
          platform::CriticalSectionLock hold(core_.tableLock());
          const transport::PeerEntry* e = core_.FindPeer(p.sender, true);
          if (e != nullptr) {
            for (int i = 0; i < dvr::kPrivateAddressCount; ++i) {
              c.private_addresses[i] = peers::ToWire(e->remoteLocalAddresses[i]);
            }
            c.own_address_seen = peers::ToWire(e->seenAddress);
          }
        }
        connected_.push_back(p.sender);
        rendezvous_.OnConnected(c, now_ms);
        break;
      }
      case peers::PacketEvent::kDisconnected:
        std::erase(connected_, p.sender);
        rendezvous_.OnDisconnected(from, now_ms);
        break;
      case peers::PacketEvent::kMessage:
        // Messages of any other origin are ignored here; Service frees them all the same.
        if (p.origin == transport::kFromConnection) {
          rendezvous_.OnMessage(from, std::span<const uint8_t>(p.data, p.length), now_ms);
        }
        break;
      default:
        break;
    }
  }

  DatagramQueue* network_;
  int socket_;
  // Declared before core_, which is given its address: members are built in this order and
  // destroyed in reverse, so the list outlives the core.
  transport::SinkList sinks_;
  transport::TransportCore core_;
  peers::RendezvousCore rendezvous_;
  std::vector<transport::NetPacket*> delivered_;
  std::vector<PeerAddress> connected_;
  // The clock at the last Service. CloseAll, called between turns, therefore sends with the time
  // of the turn before.
  uint64_t now_us_ = 0;
  uint64_t last_step_us_ = 0;
};

// One server and any number of machines on one queue and one clock. The viewers share stats_, so
// the counts are sums over all viewers of a test.
class SimulatedFleet : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartUs = 1'000'000'000;  // 1,000 s on the test's clock

  SimulatedFleet() : server_(&network_, core::CurrentSettings().serverPassword, kStartUs) {
    settings_.addresses = {peers::ToWire(kServer)};
    settings_.password = core::CurrentSettings().serverPassword;
    settings_.retry_ms = 300;
  }

  void AddRecorders(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t port = static_cast<uint16_t>(41000 + machines_.size());
      const PeerAddress local{htonl(0x7F010001u + static_cast<uint32_t>(machines_.size())), port};
      auto r =
          std::make_unique<SimulatedRecorder>(&settings_, 0, &password_, RecorderName(i), Guid(),
                                              &network_, network_.AddSocket(port), local, now_);
      recorders_.push_back(r.get());
      machines_.push_back(std::move(r));
      machines_.back()->Start(now_);
    }
  }

  SimulatedViewer* AddViewer() {
    const uint16_t port = static_cast<uint16_t>(41000 + machines_.size());
    const PeerAddress local{htonl(0x7F020001u + static_cast<uint32_t>(machines_.size())), port};
    auto v =
        std::make_unique<SimulatedViewer>(&settings_, 0, &password_, &timeouts_, &stats_, Guid(),
                                          &network_, network_.AddSocket(port), local, now_);
    SimulatedViewer* viewer = v.get();
    machines_.push_back(std::move(v));
    viewer->Start(now_);
    return viewer;
  }

  // Moves the clock in steps of a millisecond, handing every datagram on and serving
  // everyone at each step.
  void RunFor(uint64_t us) {
    // What Service sends waits for the next step, so one way takes a millisecond. A span that is
    // not a whole number of milliseconds is rounded up: 1,500 µs moves the clock by 2,000.
    const uint64_t end = now_ + us;
    while (now_ < end) {
      now_ += 1000;
      while (!network_.queue.empty()) {
        // Taken off the queue before it is handled, because handling may queue answers; this same
        // loop then hands those on within the step.
        const Datagram d = std::move(network_.queue.front());
        network_.queue.pop_front();
        if (network_.drop(d)) continue;
        if (d.to == kServer) {
          server_.HandleDatagram(d, now_);
          continue;
        }
        // A datagram to an address no machine has matches nothing and is lost, as on a real
        // network.
        for (const auto& m : machines_) {
          if (m->local() == d.to)
            m->HandleDatagram(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), d.from, now_);
        }
      }
      server_.Service(now_);
      for (const auto& m : machines_) m->Service(now_);
    }
  }

  transport::PeerGuid Guid() {
    transport::PeerGuid g;
    g.words[0] = ++next_guid_;
    g.words[1] = g.words[2] = g.words[3] = 7;
    return g;
  }

  uint64_t now_ = kStartUs;
  uint32_t next_guid_ = 0;
  DatagramQueue network_;
  TestServer server_;
  ServerSettings settings_;
  std::string password_ = "fleet-pw";
  ViewerTimeouts timeouts_;
  ViewerStats stats_;
  // Owns recorders and viewers alike. Declared after the network, settings, password, timeouts and
  // stats, whose addresses the machines hold, so the machines are destroyed first.
  std::vector<std::unique_ptr<SimulatedMachine>> machines_;
  std::vector<SimulatedRecorder*> recorders_;
};

TEST_F(SimulatedFleet, RecordersRegisterAndALookupEndsInAPunch) {
  AddRecorders(3);
  SimulatedViewer* viewer = AddViewer();
  RunFor(1'000'000);
  for (const SimulatedRecorder* r : recorders_) {
    EXPECT_TRUE(r->registered()) << r->name();
    EXPECT_EQ(r->accepted(), 1u) << r->name();
  }
  // A name nobody registered: answered, not online, and no punch asked.
  ASSERT_TRUE(viewer->StartLookup(0, "nobody-here", now_));
  RunFor(500'000);
  EXPECT_EQ(stats_.lookups_sent, 1u);
  EXPECT_EQ(stats_.lookups_not_online, 1u);
  EXPECT_EQ(stats_.punches_requested, 0u);
  ASSERT_TRUE(viewer->idle());

  ASSERT_TRUE(viewer->StartLookup(2, RecorderName(2), now_));
  EXPECT_EQ(viewer->target(), 2u);
  EXPECT_FALSE(viewer->StartLookup(1, RecorderName(1), now_));  // one at a time
  RunFor(2'000'000);
  // The counts run on from the first lookup: two sent, one of them online. Both were answered,
  // hence two reply times below, but just one led to a schedule.
  EXPECT_EQ(stats_.lookups_sent, 2u);
  EXPECT_EQ(stats_.lookups_online, 1u);
  EXPECT_EQ(stats_.punches_requested, 1u);
  EXPECT_EQ(stats_.schedules, 1u);
  EXPECT_EQ(stats_.punches_succeeded, 1u);
  EXPECT_EQ(stats_.lookup_to_reply.count(), 2u);
  EXPECT_EQ(stats_.lookup_to_schedule.count(), 1u);
  EXPECT_TRUE(viewer->idle());
  EXPECT_EQ(viewer->target(), UINT32_MAX);
  // The recorder answered with the library's punch client.
  EXPECT_EQ(recorders_[2]->punch_client().progress().scheduled, 1u);
}

TEST_F(SimulatedFleet, ALostConnectionIsCountedAndTheRecorderRegistersAgain) {
  AddRecorders(4);
  RunFor(1'000'000);
  ASSERT_EQ(server_.rendezvous().OnlineDvrCount(), 4u);
  server_.CloseAll();
  // Shorter than the 300 ms retry time, so the loss is seen before any recorder can be back.
  RunFor(100'000);
  for (const SimulatedRecorder* r : recorders_) {
    EXPECT_FALSE(r->registered()) << r->name();
    EXPECT_EQ(r->lost(), 1u) << r->name();
  }
  // Back after the retry time (300 ms), each under its own name again.
  RunFor(1'000'000);
  for (const SimulatedRecorder* r : recorders_) {
    EXPECT_TRUE(r->registered()) << r->name();
    EXPECT_EQ(r->accepted(), 2u) << r->name();
    EXPECT_EQ(r->lost(), 1u) << r->name();
    EXPECT_EQ(r->refused(), 0u) << r->name();
  }
  // Four again, not eight: the new registrations took the place of the old ones.
  EXPECT_EQ(server_.rendezvous().OnlineDvrCount(), 4u);
}

TEST_F(SimulatedFleet, ALookupNobodyAnswersCountsOnlyOnceItsTimeIsUp) {
  AddRecorders(1);
  SimulatedViewer* viewer = AddViewer();
  RunFor(1'000'000);
  ASSERT_TRUE(viewer->idle());
  // From now on nothing the server sends reaches the viewer.
  const PeerAddress viewer_address = viewer->local();
  // Drops one direction only: the lookup still reaches the server, and its answer is lost. The
  // address is captured by reference, which holds because only RunFor calls this, within the test
  // body.
  network_.drop = [&](const Datagram& d) { return d.from == kServer && d.to == viewer_address; };
  ASSERT_TRUE(viewer->StartLookup(0, RecorderName(0), now_));
  // Stops 10 ms short of the lookup's time; the 20 ms run below then ends 10 ms past it, so the
  // count must change in between.
  RunFor(timeouts_.lookup_ms * 1000ull - 10'000);
  EXPECT_EQ(stats_.lookups_unanswered, 0u);
  EXPECT_FALSE(viewer->idle());
  RunFor(20'000);
  EXPECT_EQ(stats_.lookups_unanswered, 1u);
  EXPECT_EQ(stats_.lookups_online + stats_.lookups_not_online, 0u);
  EXPECT_EQ(stats_.lookup_to_reply.count(), 0u);
}

TEST_F(SimulatedFleet, APunchTowardARecorderBeingPunchedIsCountedRefused) {
  AddRecorders(1);
  SimulatedViewer* first = AddViewer();
  SimulatedViewer* second = AddViewer();
  RunFor(1'000'000);
  // Both lookups start at the same clock time, so the second request comes while the first punch
  // is under way. Which viewer wins is left open: the shared counts show one success and one
  // refusal.
  ASSERT_TRUE(first->StartLookup(0, RecorderName(0), now_));
  ASSERT_TRUE(second->StartLookup(0, RecorderName(0), now_));
  RunFor(3'000'000);
  EXPECT_EQ(stats_.lookups_online, 2u);
  EXPECT_EQ(stats_.punches_requested, 2u);
  EXPECT_EQ(stats_.punches_succeeded, 1u);
  EXPECT_EQ(stats_.punches_refused, 1u);
  EXPECT_EQ(stats_.schedules, 1u);
  EXPECT_TRUE(first->idle());
  EXPECT_TRUE(second->idle());
}

}  // namespace
}  // namespace strova::fleetsim
