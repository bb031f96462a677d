/*
 * Drives one server core and many peer cores from a single loop, so that handshakes and traffic
 * can be stepped by hand and the server's share of processor time measured. A core sends through
 * its Side into Post, which queues the datagram; the next Cycle swaps the queues, feeds the
 * receivers and runs the cores. ConnectAll and RunForMs move the clock and decide when Cycle runs.
 * Packets the cores deliver collect in two lists and belong to the pair until they are cleared.
 */
#pragma once
// A server core and N remote peers, each a core of its own, without sockets and on a
// hand-driven clock. Peer i has the address 127.a.b.c (i = a-1, b, c in base 256), the
// server 127.0.0.1. Datagrams take one millisecond; cycles run on the millisecond grid when
// something arrives or a core is due, as the event thread would run them; a peer's core is
// stepped only when it receives or is due.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "transport/message_ids.h"
#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport::testing {

class FleetPair {
 public:
  static constexpr uint64_t kStartUs = 1'000'000'000;
  static constexpr uint16_t kServerPort = 7000;
  static constexpr uint16_t kPeerPort = 40000;
  static constexpr PeerAddress kServerAddress{kLoopbackIp, kServerPort};
  static constexpr uint32_t kServerSide = 0xFFFFFFFFu;

  explicit FleetPair(uint32_t peers) : peers_(peers), serverSide_(this, kServerSide) {
    server_ = std::make_unique<TransportCore>(Guid(0xFFFFFFFFu), &serverSide_, &sinks_);
    PeerAddress serverLocal[kReportedLocalAddresses];
    serverLocal[0] = kServerAddress;
    server_->SetLocalAddresses(serverLocal);
    server_->SetSocketPresent(0, true);
    server_->settings().incomingLimit = peers;
    server_->OpenTable(peers, now_);
    fleet_.reserve(peers);
    for (uint32_t i = 0; i < peers; ++i) {
      auto peer = std::make_unique<Peer>(this, i);
      PeerAddress local[kReportedLocalAddresses];
      local[0] = PeerAt(i);
      peer->core.SetLocalAddresses(local);
      peer->core.SetSocketPresent(0, true);
      peer->core.OpenTable(1, now_);
      fleet_.push_back(std::move(peer));
    }
    peerDue_.assign(peers, UINT64_MAX);
    silenced_.assign(peers, false);
  }
  ~FleetPair() { ClearPackets(); }

  static PeerAddress PeerAt(uint32_t i) {
    return PeerAddress{IpFromOctets(127, static_cast<uint8_t>(1 + (i >> 16)),
                                    static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
                       kPeerPort};
  }

  TransportCore& server() { return *server_; }
  TransportCore& peer(uint32_t i) { return fleet_[i]->core; }
  uint64_t now() const { return now_; }
  uint32_t peers() const { return peers_; }
  // Processor time spent inside the server's entries (datagrams, cycles, due times).
  std::chrono::nanoseconds serverTime() const { return serverTime_; }
  // A packet a core delivered, when, and to which peer (the server's: kServerSide).
  struct Delivered {
    // Owned by the pair: ClearPackets, DropFleet and the destructor free it, so don't keep the
    // pointer past them.
    NetPacket* packet;
    uint64_t atUs;
    uint32_t peer = kServerSide;
  };
  const std::vector<Delivered>& serverPackets() const { return serverPackets_; }
  const std::vector<Delivered>& peerPackets() const { return peerPackets_; }
  // Datagrams to and from peer i are lost from now on.
  void Silence(uint32_t i) { silenced_[i] = true; }
  // Frees every peer's core (what stays is the server's).
  void DropFleet() {
    ClearPackets();
    // peers_ keeps its count while fleet_ is emptied, so neither peer() nor a cycle that reaches a
    // peer is valid after this.
    fleet_.clear();
    peerDue_.clear();
    std::vector<uint8_t>().swap(ready_);
    peerHeap_ = {};
  }

  // Connects every peer, `batch` starting per millisecond; false when not all are
  // connected on both sides within maxMs.
  bool ConnectAll(uint32_t batch, uint32_t maxMs) {
    const uint64_t limit = now_ + uint64_t{maxMs} * 1000;
    uint32_t queued = 0;
    while (now_ < limit) {
      // With 1000 peers and a batch of 100 the requests take the first 10 cycles. Scheduling at
      // now_ makes each new peer due in the very next cycle.
      for (uint32_t n = 0; n < batch && queued < peers_; ++n, ++queued) {
        ConnectRequest request;
        request.address = kServerAddress;
        request.nextRequestTime = ToMilliseconds(now_);
        request.attempts = 6;
        request.intervalMs = 500;
        fleet_[queued]->core.QueueConnect(request);
        Schedule(queued, now_);
      }
      Cycle(now_ + 1000);
      // The two sides finish at different times, so the server's count is not enough; the walk
      // over the peers starts only once that count is complete.
      if (queued == peers_ && ServerConnected() == static_cast<int>(peers_)) {
        bool all = true;
        for (uint32_t i = 0; i < peers_ && all; ++i) all = fleet_[i]->core.CountConnected() == 1;
        if (all) return true;
      }
    }
    return false;
  }

  int ServerConnected() {
    platform::CriticalSectionLock hold(server_->tableLock());
    return server_->CountConnected();
  }

  // Runs cycles whenever something is due, until `ms` have passed.
  void RunForMs(uint64_t ms) {
    const uint64_t end = now_ + ms * 1000;
    while (now_ < end) {
      uint64_t next = end;
      if (!toServer_.empty() || !toPeers_.empty()) next = now_ + 1000;
      {
        const auto start = ThreadTime();
        next = std::min(next, server_->NextDueTime(now_, now_));
        serverTime_ += ThreadTime() - start;
      }
      // Schedule leaves outdated entries in the heap. One that no longer matches the peer's due
      // time is thrown away, or it would wake the loop for nothing.
      while (!peerHeap_.empty() && peerHeap_.top().first != peerDue_[peerHeap_.top().second]) {
        peerHeap_.pop();
      }
      if (!peerHeap_.empty()) next = std::min(next, peerHeap_.top().first);
      // A due time in the past must still move the clock. From 1,000,000,000 a due time of
      // 1,000,000,250 is rounded up to 1,000,001,000, and an overdue one lands there too.
      next = std::max(next, now_ + 1);
      Cycle(std::min((next + 999) / 1000 * 1000, end));
    }
  }

  void ClearPackets() {
    for (const Delivered& d : serverPackets_) FreePacket(d.packet);
    for (const Delivered& d : peerPackets_) FreePacket(d.packet);
    serverPackets_.clear();
    peerPackets_.clear();
  }

 private:
  struct Datagram {
    uint32_t peer;
    std::vector<uint8_t> bytes;
  };
  class Side final : public CoreOutput {
   public:
    Side(FleetPair* pair, uint32_t peer) : pair_(pair), peer_(peer) {}
    void SendDatagram(uint32_t, const uint8_t* data, uint32_t bytes,
                      const PeerAddress& to) override {
      pair_->Post(peer_, to, data, bytes);
    }
    void DeliverPacket(NetPacket* packet) override {
      if (peer_ == kServerSide) {
        pair_->serverPackets_.push_back(Delivered{packet, pair_->now_});
      } else {
        pair_->peerPackets_.push_back(Delivered{packet, pair_->now_, peer_});
      }
    }

   private:
    FleetPair* pair_;
    uint32_t peer_;
  };
  // core is handed pointers to side and sinks, so they come first: built before it and destroyed
  // after it.
  struct Peer {
    Peer(FleetPair* pair, uint32_t i) : side(pair, i), core(Guid(i), &side, &sinks) {}
    Side side;
    SinkList sinks;
    TransportCore core;
  };

  // Counts processor time of the calling thread, so waiting or being descheduled does not inflate
  // serverTime_.
  static std::chrono::nanoseconds ThreadTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
  static PeerGuid Guid(uint32_t seed) {
    PeerGuid guid;
    for (int i = 0; i < 4; ++i) guid.words[i] = seed * 0x9E3779B9u + static_cast<uint32_t>(i);
    return guid;
  }
  static uint32_t IndexOfAddress(const PeerAddress& address) {
    const uint32_t ip = address.ip;
    if ((ip & 0xFF) != 127 || ((ip >> 8) & 0xFF) == 0) return kServerSide;
    return ((((ip >> 8) & 0xFF) - 1) << 16) | (((ip >> 16) & 0xFF) << 8) | (ip >> 24);
  }

  void Post(uint32_t fromPeer, const PeerAddress& to, const uint8_t* data, uint32_t bytes) {
    const bool fromServer = fromPeer == kServerSide;
    const uint32_t peer = fromServer ? IndexOfAddress(to) : fromPeer;
    // kServerSide lies above the peer indexes, so a destination that is no peer is dropped here as
    // well. Silence acts only at this point: what was queued before still arrives.
    if (peer >= peers_ || silenced_[peer]) return;
    if (!fromServer && !(to == kServerAddress)) return;
    (fromServer ? toPeers_ : toServer_).push_back(Datagram{peer, {data, data + bytes}});
  }

  void Schedule(uint32_t peer, uint64_t due) {
    if (due == peerDue_[peer]) return;
    peerDue_[peer] = due;
    if (due != UINT64_MAX) peerHeap_.emplace(due, peer);
  }

  void Cycle(uint64_t at) {
    now_ = at;
    // Whatever is sent during this cycle goes to the emptied queues and waits for the next one.
    // That gives the travel time and keeps the loops below from reading a list that is growing.
    std::swap(toServer_, inServer_);
    std::swap(toPeers_, inPeers_);
    {
      const auto start = ThreadTime();
      for (const Datagram& d : inServer_) {
        server_->HandleDatagram(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()),
                                PeerAt(d.peer), 0, now_);
      }
      server_->RunCycle(now_);
      serverTime_ += ThreadTime() - start;
    }
    if (ready_.size() != peers_) ready_.assign(peers_, 0);
    std::vector<uint32_t>& stepped = stepped_;
    stepped.clear();
    for (const Datagram& d : inPeers_) {
      fleet_[d.peer]->core.HandleDatagram(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()),
                                          kServerAddress, 0, now_);
      if (!ready_[d.peer]) stepped.push_back(d.peer);
      ready_[d.peer] = 1;
    }
    while (!peerHeap_.empty() && peerHeap_.top().first <= now_) {
      const auto [due, peer] = peerHeap_.top();
      peerHeap_.pop();
      // A peer stepped by a datagram may report the same due time again, which puts two equal
      // entries in the heap; ready_ stops the second from stepping it twice.
      if (due != peerDue_[peer] || ready_[peer]) continue;
      ready_[peer] = 1;
      stepped.push_back(peer);
    }
    for (uint32_t peer : stepped) {
      ready_[peer] = 0;
      TransportCore& core = fleet_[peer]->core;
      core.RunCycle(now_);
      // Schedule ignores an unchanged time, but the matching heap entry may have been popped
      // above. The placeholder differs from it, so the entry is restored.
      peerDue_[peer] = UINT64_MAX - 1;  // always pushed again
      Schedule(peer, core.NextDueTime(now_, now_));
    }
    inServer_.clear();
    inPeers_.clear();
  }

  uint32_t peers_;
  uint64_t now_ = kStartUs;
  std::chrono::nanoseconds serverTime_{0};
  Side serverSide_;
  SinkList sinks_;
  std::unique_ptr<TransportCore> server_;
  std::vector<std::unique_ptr<Peer>> fleet_;
  std::vector<uint64_t> peerDue_;
  std::vector<uint8_t> ready_;  // a peer is in stepped_ already
  std::vector<uint32_t> stepped_;
  std::vector<bool> silenced_;
  using Due = std::pair<uint64_t, uint32_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> peerHeap_;
  std::vector<Datagram> toServer_, inServer_, toPeers_, inPeers_;
  std::vector<Delivered> serverPackets_, peerPackets_;
};

}  // namespace strova::transport::testing
