#pragma once
// A small internet in network namespaces: a "public" namespace that routes between home
// routers and holds the rendezvous server's address, routers that masquerade their LAN, and
// hosts on each router's LAN bridge.
//
//   host 10.200.(100+k).(10+h) -- lan bridge 10.200.(100+k).1 [router k] wan 10.200.k.2
//       -- 10.200.k.1 [public, server 10.200.0.1] 10.200.j.1 -- wan 10.200.j.2 [router j] ...
//
// Every address lives only inside these namespaces.
#include <map>
#include <string>

#include "nat/network_namespaces.h"

namespace strova::nat::testing {

inline constexpr const char* kServerAddress = "10.200.0.1";

enum class PortChoice {
  kKeepPorts,    // masquerade: keeps the source port when it is free
  kRandomPorts,  // masquerade random: a new port for every flow
  kFullyRandomPorts,  // masquerade fully-random: a new port for every flow, drawn at random
};

// What a router does with an unasked-for datagram from the WAN to its own address.
enum class WanInput {
  kDrop,    // dropped in its input chain: never confirmed in conntrack
  kAccept,  // taken (and answered with a port unreachable), as many home routers do: its
            // conntrack entry is confirmed and holds the router's port for that remote
};

class NatTopology {
 public:
  explicit NatTopology(NetworkNamespaces* namespaces) : namespaces_(namespaces) {}

  // The public namespace. `dropFirstCrossing`: its forwarding drops the first datagram of
  // every UDP flow between two routers. On one machine both sides' first probes otherwise
  // meet inside the routers at the same instant; the lost first datagram stands in for the
  // internet's latency, so each router has sent before the other side's datagram arrives.
  bool AddPublic(bool dropFirstCrossing);
  // Router k (1 to 9) on the public namespace.
  bool AddRouter(int k, PortChoice ports, WanInput input = WanInput::kDrop);
  // Host h (0 to 9) on router k's LAN; returns its namespace, "" on failure.
  std::string AddHost(int k, int h);

  const std::string& PublicNamespace() const { return public_; }
  static std::string HostAddress(int k, int h);

  // The public namespace's and the routers' rulesets with their counters and sets, for a
  // failure message.
  std::string Diagnostics();

 private:
  NetworkNamespaces* namespaces_;
  std::string public_;
  std::map<int, std::string> routers_;
};

}  // namespace strova::nat::testing
