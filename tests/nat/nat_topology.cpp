#include "nat/nat_topology.h"

#include <unistd.h>

namespace strova::nat::testing {
namespace {

std::string Net(int a, int b) { return "10.200." + std::to_string(a) + "." + std::to_string(b); }

// The public side forwards between routers. The set remembers each router-to-router flow
// (both directions are separate flows) after dropping its first datagram.
constexpr const char* kFirstCrossingDrop = R"(
table ip strova_latency {
  set seen {
    type ipv4_addr . inet_service . ipv4_addr . inet_service
    flags dynamic, timeout
    timeout 5m
    size 65535
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    meta l4proto != udp accept
    ip saddr . udp sport . ip daddr . udp dport @seen counter accept
    add @seen { ip saddr . udp sport . ip daddr . udp dport } counter drop
  }
}
)";

// A home router: the LAN leaves masqueraded; nothing unasked-for is forwarded from the WAN
// to the LAN. Whether its input chain drops what comes unasked to the router itself matters to
// the punch: a datagram that the router accepted (a connection request reaching the DVR's
// router before the DVR's first probe left) stays in conntrack, and the DVR's probe toward that
// same address then leaves from a new port, so the punch fails. Dropped in input, it is never
// confirmed and takes no port. WanInput::kAccept is the router that confirms it.
std::string RouterRuleset(PortChoice ports, WanInput input) {
  return std::string(R"(
table ip strova_router {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" counter masquerade)") +
         (ports == PortChoice::kRandomPorts        ? " random"
          : ports == PortChoice::kFullyRandomPorts ? " fully-random"
                                                   : "") +
         R"(
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" counter )" +
         (input == WanInput::kDrop ? "drop" : "accept") + R"(
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "wan" ct state established,related counter accept
    iifname "wan" counter drop
  }
}
)";
}

}  // namespace

std::string NatTopology::HostAddress(int k, int h) { return Net(100 + k, 10 + h); }

bool NatTopology::AddPublic(bool dropFirstCrossing) {
  public_ = namespaces_->Add("pub");
  if (public_.empty()) return false;
  if (!namespaces_->Ip(public_, {"addr", "add", std::string(kServerAddress) + "/32", "dev", "lo"}))
    return false;
  if (!namespaces_->SetSysctl(public_, "net/ipv4/ip_forward", "1")) return false;
  return !dropFirstCrossing || namespaces_->LoadRuleset(public_, kFirstCrossingDrop);
}

bool NatTopology::AddRouter(int k, PortChoice ports, WanInput input) {
  const std::string router = namespaces_->Add("r" + std::to_string(k));
  if (router.empty()) return false;
  routers_[k] = router;
  const std::string publicEnd = "r" + std::to_string(k);
  NetworkNamespaces& n = *namespaces_;
  return n.Ip(router, {"link", "add", "wan", "type", "veth", "peer", "name", publicEnd, "netns",
                       public_}) &&
         n.Ip(router, {"addr", "add", Net(k, 2) + "/24", "dev", "wan"}) &&
         n.Ip(router, {"link", "set", "wan", "up"}) &&
         n.Ip(public_, {"addr", "add", Net(k, 1) + "/24", "dev", publicEnd}) &&
         n.Ip(public_, {"link", "set", publicEnd, "up"}) &&
         n.Ip(router, {"route", "add", "default", "via", Net(k, 1)}) &&
         // A fixed address: a bridge otherwise takes the lowest of its ports' addresses,
         // which changes as hosts are added.
         n.Ip(router, {"link", "add", "lan", "address", "02:00:0a:c8:00:0" + std::to_string(k),
                       "type", "bridge"}) &&
         n.Ip(router, {"addr", "add", Net(100 + k, 1) + "/24", "dev", "lan"}) &&
         n.Ip(router, {"link", "set", "lan", "up"}) &&
         n.SetSysctl(router, "net/ipv4/ip_forward", "1") &&
         // Traffic between two hosts of one LAN stays a switch's business, whether or not
         // br_netfilter happens to be loaded on this machine.
         (access("/proc/sys/net/bridge/bridge-nf-call-iptables", F_OK) != 0 ||
          n.SetSysctl(router, "net/bridge/bridge-nf-call-iptables", "0")) &&
         n.LoadRuleset(router, RouterRuleset(ports, input));
}

std::string NatTopology::AddHost(int k, int h) {
  const auto router = routers_.find(k);
  if (router == routers_.end()) return "";
  const std::string host = namespaces_->Add("h" + std::to_string(k) + std::to_string(h));
  if (host.empty()) return "";
  const std::string port = "h" + std::to_string(h);
  NetworkNamespaces& n = *namespaces_;
  const bool ok = n.Ip(host, {"link", "add", "eth0", "type", "veth", "peer", "name", port, "netns",
                              router->second}) &&
                  n.Ip(router->second, {"link", "set", port, "master", "lan"}) &&
                  n.Ip(router->second, {"link", "set", port, "up"}) &&
                  n.Ip(host, {"addr", "add", HostAddress(k, h) + "/24", "dev", "eth0"}) &&
                  n.Ip(host, {"link", "set", "eth0", "up"}) &&
                  n.Ip(host, {"route", "add", "default", "via", Net(100 + k, 1)});
  return ok ? host : "";
}

std::string NatTopology::Diagnostics() {
  std::string text;
  if (!public_.empty()) {
    text += "--- " + public_ + "\n" + namespaces_->Capture(public_, {NftPath(), "list", "ruleset"});
  }
  for (const auto& [k, router] : routers_) {
    text += "--- " + router + "\n" + namespaces_->Capture(router, {NftPath(), "list", "ruleset"});
  }
  return text;
}

}  // namespace strova::nat::testing
