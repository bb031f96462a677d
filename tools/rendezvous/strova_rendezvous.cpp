// strova-rendezvous: the rendezvous server. DVRs register by lookup name, clients look them
// up and get hole punching coordinated, all over the library's own transport.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "peers/config_file.h"
#include "peers/rendezvous_core.h"
#include "peers/transport_shell.h"
#include "transport/net_transport.h"

namespace {

using namespace strova;

constexpr const char* kProgram = "strova-rendezvous";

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
    "  --max-connections N       connections at once, 1 to 1000 (default 64)\n"
    "  --port-query-timeout MS   time both sides have to answer a port query (default 2000)\n"
    "  --schedule-lead MS        punch start this far ahead (default 150)\n"
    "  --help                    this text\n"
    "\n"
    "Connections and requests are logged on stderr; SIGINT or SIGTERM stops the server.\n";

struct Options {
  uint32_t port = 0;
  std::string host;
  std::string config;
  uint32_t max_connections = 64;
  peers::RendezvousConfig core;
};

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
    if (!out_of_band) core_->OnMessage(from, message, now);
  }
  void Tick(uint32_t now) override { core_->Tick(now); }

 private:
  peers::RendezvousCore* core_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.port = core::CurrentSettings().serverPort;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Fail("unknown option or missing value: " + arg);
    const std::string value = argv[++i];
    uint32_t n = 0;
    if (arg == "--port") {
      if (!peers::ParseUnsigned(value, 65535, &options.port)) return Fail("bad port: " + value);
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--config") {
      options.config = value;
    } else if (arg == "--max-connections") {
      if (!peers::ParseUnsigned(value, 1000, &n) || n == 0) {
        return Fail("--max-connections must be 1 to 1000");
      }
      options.max_connections = n;
    } else if (arg == "--port-query-timeout") {
      if (!peers::ParseUnsigned(value, 600000, &n) || n == 0) {
        return Fail("bad --port-query-timeout: " + value);
      }
      options.core.port_query_timeout_ms = n;
    } else if (arg == "--schedule-lead") {
      if (!peers::ParseUnsigned(value, 60000, &n)) return Fail("bad --schedule-lead: " + value);
      options.core.schedule_lead_ms = n;
    } else {
      return Fail("unknown option: " + arg);
    }
  }
  std::string bind_host, error;
  if (!peers::ResolveBindHost(options.host, bind_host, error)) return Fail(error);
  if (!options.config.empty()) {
    std::vector<peers::ConfigEntry> entries;
    if (!peers::ReadConfigFile(options.config, entries, error)) return Fail(error);
    if (const std::string warning = peers::ConfigReadableWarning(options.config);
        !warning.empty()) {
      peers::PrintLine(kProgram, warning);
    }
    for (const auto& e : entries) {
      const std::string where = options.config + ":" + std::to_string(e.line) + ": ";
      if (e.key == "server-password") {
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
  net->SetAcceptPassword(settings.serverPassword.data(), core::kPasswordBytes);
  transport::SocketSpec spec;
  spec.port = static_cast<uint16_t>(options.port);
  std::strcpy(spec.host, bind_host.c_str());
  const auto max_peers = static_cast<uint16_t>(options.max_connections);
  if (!net->Start(max_peers, 1, &spec, 1)) {
    peers::PrintLine(kProgram, "cannot open UDP port " + std::to_string(options.port) +
                                   (options.host.empty() ? "" : " on " + options.host) +
                                   " (in use, or the address is not local)");
    return 1;
  }
  net->SetIncomingLimit(max_peers);
  peers::InstallStopSignals();

  peers::TransportOutput output(net.get(), kProgram);
  peers::RendezvousCore core(options.core, &output);
  RendezvousEvents events(&core);
  const transport::PeerAddress bound = net->GetInternalAddress(transport::kUnsetAddress, 0);
  output.Log("listening on " + std::string(bind_host.empty() ? "*" : bind_host) + ":" +
             std::to_string(bound.port));
  peers::RunUntilStopped(net.get(), events);
  output.Log("stopping");
  net->Stop(200, 0);
  return 0;
}
