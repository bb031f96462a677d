// strova-rendezvous: the rendezvous server. DVRs register by lookup name, clients look them
// up and get hole punching coordinated, all over the library's own transport.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "peers/config_file.h"
#ifdef STROVA_HAVE_REDIS_REGISTRY
#include "peers/redis_registry.h"
#endif
#include "peers/relay_service.h"
#include "peers/rendezvous_core.h"
#include "peers/transport_shell.h"
#include "transport/net_transport.h"

namespace {

using namespace strova;

constexpr const char* kProgram = "strova-rendezvous";

// The defaults named here are only text. They are set in Options, the core's configuration and the
// relay limits, so a change there needs one here too.
constexpr const char* kUsage =
    "Usage: strova-rendezvous [options]\n"
    "The rendezvous server: DVRs register by lookup name, clients look them up and have\n"
    "hole punching coordinated.\n"
    "\n"
    "  --port N                  UDP port to listen on (default 5191)\n"
    "  --host ADDRESS            local address to bind (default: all)\n"
    "  --config FILE             settings file; key = value lines:\n"
    "                              server-password = 32 hex digits (16 bytes)\n"
    "                            (default: the library's built-in server password)\n"
    "  --max-connections N       connections at once, 1 to 200000 (default 64)\n"
    "  --port-query-timeout MS   time both sides have to answer a port query (default 2000)\n"
    "  --schedule-lead MS        punch start this far ahead (default: the longer round\n"
    "                            trip of the two sides plus 25, from 30 to 150)\n"
    "  --relay-ports FIRST-LAST  relay what cannot be punched through, on these UDP ports\n"
    "                            (two per pair; default: no relay)\n"
    "  --relay-address ADDRESS   the relay's address as the sides reach it (default: --host)\n"
    "  --relay-hold MS           a punch has this long to work directly before the relay\n"
    "                            passes anything on (default 1000)\n"
    "  --relay-pairs N           pairs at once (default 256)\n"
    "  --relay-pairs-per-address N  pairs at once for one requesting address (default 4)\n"
    "  --relay-rate MBIT         cap per pair and direction in Mbit/s (default 64)\n"
    "  --relay-idle MS           a pair that passed nothing this long ends (default 30000)\n"
    "  --relay-lifetime S        no pair lives longer (default 14400)\n"
    "  --registry redis://HOST:PORT[/DB]\n"
    "                            share the names and the punches with the other servers\n"
    "                            of this Redis (default: this server's memory alone)\n"
    "  --help                    this text\n"
    "\n"
    "Connections and requests are logged on stderr; SIGINT or SIGTERM stops the server.\n";

// Holds what the command line chose. `core` and `relay` start with their own defaults and are
// handed on whole, so an option that is not given leaves its field alone.
struct Options {
  // main replaces this with the library's port setting before it reads the options, so --port
  // wins.
  uint32_t port = 0;
  std::string host;
  std::string config;
  uint32_t max_connections = 64;
  peers::RendezvousConfig core;
  // The relay: off unless ports are given.
  uint32_t relay_first_port = 0;
  uint32_t relay_last_port = 0;
  std::string relay_address;
  peers::RelayLimits relay;
  std::string registry;  // empty: the memory registry
};

// "FIRST-LAST" with FIRST <= LAST, both 1 to 65535, an even count of ports.
bool ParsePortRange(const std::string& text, uint32_t* first, uint32_t* last) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  // Splits at the first dash: "6000-6003" gives "6000" and "6003". Each half is checked against
  // 65535 on its own.
  if (!peers::ParseUnsigned(text.substr(0, dash), 65535, first) ||
      !peers::ParseUnsigned(text.substr(dash + 1), 65535, last)) {
    return false;
  }
  // Both ends count, so 6000-6003 is four ports, enough for two pairs, while 6000-6002 is three
  // and refused.
  return *first > 0 && *first <= *last && (*last - *first + 1) % 2 == 0;
}

// The exit status for bad options and settings; failures to open the port or start the relay
// return 1 instead.
int Fail(const std::string& message) {
  peers::PrintLine(kProgram, message);
  std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
  return 2;
}

// Adapts the core to the shell's events.
class RendezvousEvents : public peers::PeerEvents {
 public:
  explicit RendezvousEvents(peers::RendezvousCore* core) : core_(core) {}
  void OnConnected(const peers::ConnectionInfo& c, uint32_t now) override {
    core_->OnConnected(c, now);
  }
  void OnDisconnected(const peers::WireAddress& a, uint32_t now) override {
    core_->OnDisconnected(a, now);
  }
  void OnMessage(const peers::WireAddress& from, const peers::WireGuid&,
                 std::span<const uint8_t> message, bool out_of_band, uint32_t now) override {
    // Out-of-band messages stop here, so the core sees only what came over a connection.
    if (!out_of_band) core_->OnMessage(from, message, now);
  }
  void Tick(uint32_t now) override { core_->Tick(now); }

 private:
  // Not owned; main declares the core before this adapter, so the core outlives it.
  peers::RendezvousCore* core_;
};

}  // namespace

// Options and settings are checked before the socket opens, except for the relay's address, which
// is checked when the relay is set up. Then come transport, registry, core and relay, each built
// on the ones before, and the loop runs until a stop signal.
int main(int argc, char** argv) {
  Options options;
  options.port = core::CurrentSettings().serverPort;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Apart from help, each option takes a value, so one test serves them all. The next argument
    // is taken as it is, even if it begins with a dash.
    if (i + 1 >= argc) return Fail("unknown option or missing value: " + arg);
    const std::string value = argv[++i];
    uint32_t n = 0;
    if (arg == "--port") {
      // 0 passes too and leaves the choice of port to the system; the log line further down names
      // the port really bound.
      if (!peers::ParseUnsigned(value, 65535, &options.port)) return Fail("bad port: " + value);
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--config") {
      options.config = value;
    } else if (arg == "--max-connections") {
      if (!peers::ParseUnsigned(value, 200000, &n) || n == 0) {
        return Fail("--max-connections must be 1 to 200000");
      }
      options.max_connections = n;
    } else if (arg == "--port-query-timeout") {
      if (!peers::ParseUnsigned(value, 600000, &n) || n == 0) {
        return Fail("bad --port-query-timeout: " + value);
      }
      options.core.port_query_timeout_ms = n;
    } else if (arg == "--schedule-lead") {
      // 0 is allowed here, unlike for the port query timeout.
      if (!peers::ParseUnsigned(value, 60000, &n)) return Fail("bad --schedule-lead: " + value);
      options.core.schedule_lead_ms = n;
      // Without this the lead would still be worked out from the round trips and the given value
      // would not be fixed.
      options.core.lead_follows_round_trip = false;
    } else if (arg == "--relay-ports") {
      if (!ParsePortRange(value, &options.relay_first_port, &options.relay_last_port)) {
        return Fail("--relay-ports must be FIRST-LAST, an even number of ports from 1 to 65535");
      }
    } else if (arg == "--registry") {
      options.registry = value;
    } else if (arg == "--relay-address") {
      options.relay_address = value;
    } else if (arg == "--relay-hold") {
      if (!peers::ParseUnsigned(value, 60000, &n)) return Fail("bad --relay-hold: " + value);
      options.relay.hold_ms = n;
    } else if (arg == "--relay-pairs") {
      if (!peers::ParseUnsigned(value, 32768, &n) || n == 0) {
        return Fail("--relay-pairs must be 1 to 32768");
      }
      options.relay.max_pairs = n;
    } else if (arg == "--relay-pairs-per-address") {
      if (!peers::ParseUnsigned(value, 32768, &n) || n == 0) {
        return Fail("--relay-pairs-per-address must be 1 to 32768");
      }
      options.relay.max_pairs_per_ip = n;
    } else if (arg == "--relay-rate") {
      if (!peers::ParseUnsigned(value, 10000, &n) || n == 0) {
        return Fail("--relay-rate must be 1 to 10000 (Mbit/s)");
      }
      // 1 Mbit/s is 125,000 bytes per second, so 64 becomes 8,000,000. The limit of 10000 gives
      // 1,250,000,000, which still fits 32 bits.
      options.relay.bytes_per_second = n * 125'000u;
    } else if (arg == "--relay-idle") {
      if (!peers::ParseUnsigned(value, 3'600'000, &n) || n == 0) {
        return Fail("bad --relay-idle: " + value);
      }
      options.relay.idle_timeout_ms = n;
    } else if (arg == "--relay-lifetime") {
      if (!peers::ParseUnsigned(value, 7 * 86400, &n) || n == 0) {
        return Fail("bad --relay-lifetime: " + value);
      }
      // Seconds to milliseconds: 14400 becomes 14,400,000. The limit of seven days gives
      // 604,800,000, which also fits 32 bits.
      options.relay.lifetime_ms = n * 1000u;
    } else {
      return Fail("unknown option: " + arg);
    }
  }
  // Names kept: twice the connections (each DVR's own and as many offline), at least 4,096.
  options.core.max_registrations =
      std::max<size_t>(options.core.max_registrations, 2 * size_t{options.max_connections});
  std::string bind_host, error;
  if (!peers::ResolveBindHost(options.host, bind_host, error)) return Fail(error);
#ifdef STROVA_HAVE_REDIS_REGISTRY
  // Parsed before the socket opens, so a bad URL ends the program without a port having been
  // taken.
  peers::RedisRegistryOptions registry_options;
  if (!options.registry.empty() &&
      !peers::ParseRegistryUrl(options.registry, &registry_options, &error)) {
    return Fail(error);
  }
#else
  // Refused rather than ignored: otherwise the server would run on its own memory while the
  // operator believes the names are shared.
  if (!options.registry.empty()) return Fail("built without the Redis registry (libhiredis-dev)");
#endif
  if (!options.config.empty()) {
    std::vector<peers::ConfigEntry> entries;
    if (!peers::ReadConfigFile(options.config, entries, error)) return Fail(error);
    if (const std::string warning = peers::ConfigReadableWarning(options.config);
        !warning.empty()) {
      // Only a warning; the file is still used.
      peers::PrintLine(kProgram, warning);
    }
    for (const auto& e : entries) {
      // Prefixes messages with file and line, such as "server.conf:3: ".
      const std::string where = options.config + ":" + std::to_string(e.line) + ": ";
      if (e.key == "server-password") {
        // Changes the library's settings, which is why they are copied only after this loop.
        if (!core::SetSetting("server.password", e.value.c_str())) {
          return Fail(where + "server-password must be 32 hex digits");
        }
      } else {
        return Fail(where + "unknown setting " + peers::KeyForMessage(e.key));
      }
    }
  }
  const core::Settings settings = core::CurrentSettings();

  std::unique_ptr<transport::NetTransport> net(transport::CreateNetTransport());
  if (!net) return Fail("out of memory");
  net->SetMtu(1200, transport::kUnsetAddress);
  // Set before Start, so the password is in place when the first connection request can arrive.
  net->SetAcceptPassword(settings.serverPassword.data(), core::kPasswordBytes);
  transport::SocketSpec spec;
  spec.port = static_cast<uint16_t>(options.port);
  std::strcpy(spec.host, bind_host.c_str());
  const uint32_t max_peers = options.max_connections;
  if (!net->Start(max_peers, 1, &spec, 1)) {
    peers::PrintLine(kProgram, "cannot open UDP port " + std::to_string(options.port) +
                                   (options.host.empty() ? "" : " on " + options.host) +
                                   " (in use, or the address is not local)");
    return 1;
  }
  // Incoming connections may fill the whole table, since the clients and DVRs connect to this
  // server.
  net->SetIncomingLimit(max_peers);
  peers::InstallStopSignals();

  // Declared ahead of the core and the relay, which both keep using it and so must be destroyed
  // first.
  peers::TransportOutput output(net.get(), kProgram);
  // Outlives the core. When it stops, its names are left to expire: their DVRs register again
  // at another server, which takes them over.
  std::unique_ptr<peers::Registry> registry;
#ifdef STROVA_HAVE_REDIS_REGISTRY
  if (!options.registry.empty()) {
    // The same cap on names that the core gets.
    registry_options.max_registrations = options.core.max_registrations;
    auto shared = std::make_unique<peers::RedisRegistry>(registry_options);
    shared->Start();
    registry = std::move(shared);
  }
#endif
  // The registry pointer is null unless --registry was given; the core then keeps the names in its
  // own memory.
  peers::RendezvousCore core(options.core, &output, registry.get());
  // Declared after the core and so destroyed before it, which is why the core has to let go of it
  // at the end.
  peers::RelayService relay;
  if (options.relay_first_port != 0) {
    // Falls back to the bound address, which serves only if the sides can reach it under that
    // address.
    const std::string advertised =
        options.relay_address.empty() ? bind_host : options.relay_address;
    peers::RelayServiceOptions relay_options;
    relay_options.bind_host = bind_host;
    relay_options.first_port = static_cast<uint16_t>(options.relay_first_port);
    // The range includes both ends: 6000-6003 is 4 ports.
    relay_options.port_count = options.relay_last_port - options.relay_first_port + 1;
    relay_options.limits = options.relay;
    in_addr ip{};
    // A server bound to all addresses has no single one to tell the sides, so it needs
    // --relay-address. Only dotted IPv4 passes inet_pton, so a host name is refused.
    if (advertised.empty() || advertised == "0.0.0.0" ||
        inet_pton(AF_INET, advertised.c_str(), &ip) != 1) {
      return Fail("the relay needs the address the sides reach it at: --relay-address, or --host");
    }
    // Stays in network byte order, as inet_pton wrote it.
    relay_options.advertised_ip = ip.s_addr;
    relay_options.log = [&output](std::string_view line) { output.Log(line); };
    std::string relay_error;
    if (!relay.Start(relay_options, &relay_error)) {
      peers::PrintLine(kProgram, "cannot start the relay: " + relay_error);
      return 1;
    }
    // Done only after a successful start, so the core never hands out a relay that is not running.
    core.SetRelay(&relay);
    output.Log("relaying on " + advertised + ":" + std::to_string(options.relay_first_port) + "-" +
               std::to_string(options.relay_last_port));
  }
  RendezvousEvents events(&core);
  // Asks the transport for the port instead of using the option, which may be 0.
  const transport::PeerAddress bound = net->GetInternalAddress(transport::kUnsetAddress, 0);
  output.Log("listening on " + std::string(bind_host.empty() ? "*" : bind_host) + ":" +
             std::to_string(bound.port));
  // Blocks here; the events reach the core through the adapter until a stop signal arrives.
  peers::RunUntilStopped(net.get(), events);
  output.Log("stopping");
  // Detached first, so the core cannot turn to a relay that is stopping. The transport stops last,
  // after both.
  core.SetRelay(nullptr);
  relay.Stop();
  net->Stop(200, 0);
  return 0;
}
