/*
 * Turns the argument list into a FleetOptions, one option at a time, and stops with a message at
 * the first one it cannot accept. Values are checked one by one: whether the fleet fits into the
 * address range is left to FleetLayout::Make, and the config file is only named here, not read.
 * The servers and the first machine address must both be loopback addresses, which keeps the
 * simulated traffic on this machine.
 */
#include "fleet_options.h"

#include "fleet_layout.h"
#include "peers/config_file.h"
#include "peers/transport_shell.h"
#include "transport/address_text.h"

namespace strova::fleetsim {

// The defaults and limits in this text repeat the initial values in FleetOptions and the ranges in
// the parser below, so they have to change together.
const char* const kFleetUsage =
    "Usage: strova-fleetsim [options]\n"
    "A fleet of simulated recorders and viewers against a rendezvous server on this machine:\n"
    "each recorder connects from an address of its own in 127.0.0.0/8, registers the name\n"
    "fleet-NNNNNN and stays connected; the viewers look registered recorders up and ask for\n"
    "a punch. Ends by itself and reports what held and how fast the server answered.\n"
    "\n"
    "  --server HOST:PORT        the rendezvous server, in 127.0.0.0/8 (default 127.0.0.1:5191);\n"
    "                            again for more: the machines spread over them, and move to\n"
    "                            the next after a failed or lost connection\n"
    "  --recorders N             simulated recorders, 0 to 1000000 (default 100)\n"
    "  --recorders-per-address N recorders sharing one address, 1 to 1000 (default 1)\n"
    "  --viewers M               simulated viewers, 0 to 100000 (default 4); each runs one\n"
    "                            lookup and punch at a time (about a quarter second)\n"
    "  --lookup-rate R           lookups per second of all viewers, 0 to 1000000 (default 10)\n"
    "  --seconds S               length of the whole run, 1 to 86400 (default 10)\n"
    "  --ramp N                  recorders asked to connect per second, 1 to 1000000\n"
    "                            (default 1000); lookups start when all were asked and\n"
    "                            end a second before the run does\n"
    "  --first-address ADDRESS   the first recorder's address (default 127.1.0.1); the\n"
    "                            others and the viewers follow, skipping .0 and .255\n"
    "  --report-every S          a progress line every S seconds (default: none)\n"
    "  --server-pid PID          report that process's memory and processor time; again for\n"
    "                            more: their sums\n"
    "  --server-retry MS         wait before connecting again after a loss (default 5000)\n"
    "  --shared-sockets          one socket per port for all addresses (bound to all local\n"
    "                            addresses, so run it in a network namespace of its own)\n"
    "                            instead of one per machine: past the open-file limit\n"
    "  --config FILE             settings file; key = value lines:\n"
    "                              server-password = 32 hex digits (16 bytes)\n"
    "                              lookup-password = TEXT (registered and looked up)\n"
    "                            (default: the library's built-in server password, and\n"
    "                            no lookup password)\n"
    "  --help                    this text\n"
    "\n"
    "Progress and the report go to stdout; the last line is a summary of key=value pairs.\n"
    "SIGINT or SIGTERM ends the run early, with its report.\n";

namespace {

// Reads an address that must come without a port. A colon is refused first, since ParseAddressText
// also takes HOST:PORT and the port would be dropped unnoticed.
bool ParseIp(const std::string& text, uint32_t* ip) {
  transport::PeerAddress address{transport::kUnsetAddress.ip, 0};
  if (text.find(':') != std::string::npos) return false;
  if (!transport::ParseAddressText(text.c_str(), &address)) return false;
  *ip = address.ip;
  // An address still unset means that the text gave no usable one. By now ip has been written even
  // so, and callers must look at the result before using it.
  return address.ip != transport::kUnsetAddress.ip;
}

}  // namespace

// Options that are not given keep the values the caller passed in, normally the defaults. After
// kHelp or kError the structure may be partly filled, so it is meant for use only after kRun;
// error is set only with kError.
ParseOutcome ParseFleetOptions(const std::vector<std::string>& args, FleetOptions* options,
                               std::string* error) {
  bool server_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return ParseOutcome::kHelp;
    if (arg == "--shared-sockets") {
      options->shared_sockets = true;
      continue;
    }
    // Only --help and --shared-sockets stand alone. Any other word needs an argument after it, so
    // a last word without one is refused before its name is looked at.
    if (i + 1 >= args.size()) {
      *error = "unknown option or missing value: " + arg;
      return ParseOutcome::kError;
    }
    const std::string& value = args[++i];
    uint32_t n = 0;
    // Stores through out only when the value is in range and otherwise fills error: "--ramp 0"
    // gives "--ramp must be 1 to 1000000".
    const auto number = [&](uint32_t min, uint32_t max, uint32_t* out) {
      if (!peers::ParseUnsigned(value, max, &n) || n < min) {
        *error = arg + " must be " + std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      *out = n;
      return true;
    };
    bool ok = true;
    if (arg == "--server") {
      // Port 5191 applies when the text names none; an explicit port 0 is refused below.
      transport::PeerAddress address{transport::kUnsetAddress.ip, 5191};
      if (!transport::ParseAddressText(value.c_str(), &address) ||
          address.ip == transport::kUnsetAddress.ip || address.port == 0) {
        *error = "cannot read the server address " + value;
        return ParseOutcome::kError;
      }
      if (!IsLoopbackIp(address.ip)) {
        *error = "the server must be in 127.0.0.0/8: the fleet sends nowhere else";
        return ParseOutcome::kError;
      }
      // The first --server replaces the default entry and later ones are added to it. An address
      // given twice is kept twice, so twice the share of machines starts there.
      if (!server_given) options->servers.clear();
      server_given = true;
      if (options->servers.size() >= kMaxServers) {
        *error = "at most " + std::to_string(kMaxServers) + " servers";
        return ParseOutcome::kError;
      }
      options->servers.push_back(peers::ToWire(address));
    } else if (arg == "--recorders") {
      ok = number(0, 1'000'000, &options->recorders);
    } else if (arg == "--recorders-per-address") {
      ok = number(1, 1000, &options->recorders_per_address);
    } else if (arg == "--viewers") {
      ok = number(0, 100'000, &options->viewers);
    } else if (arg == "--lookup-rate") {
      ok = number(0, 1'000'000, &options->lookup_rate);
    } else if (arg == "--seconds") {
      ok = number(1, 86'400, &options->seconds);
    } else if (arg == "--ramp") {
      ok = number(1, 1'000'000, &options->ramp);
    } else if (arg == "--first-address") {
      if (!ParseIp(value, &options->first_ip) || !IsLoopbackIp(options->first_ip)) {
        *error = "--first-address must be an address in 127.0.0.0/8";
        return ParseOutcome::kError;
      }
    } else if (arg == "--report-every") {
      ok = number(1, 86'400, &options->report_every);
    } else if (arg == "--server-pid") {
      // Read into a local first, so that neither a refused number nor one process too many is
      // added to the list.
      uint32_t pid = 0;
      ok = number(1, 0x3FFFFFFF, &pid);
      if (ok && options->server_pids.size() >= kMaxServers) {
        *error = "at most " + std::to_string(kMaxServers) + " server processes";
        return ParseOutcome::kError;
      }
      if (ok) options->server_pids.push_back(pid);
    } else if (arg == "--server-retry") {
      ok = number(1, 600'000, &options->retry_ms);
    } else if (arg == "--config") {
      options->config = value;
    } else {
      *error = "unknown option: " + arg;
      return ParseOutcome::kError;
    }
    // The number lambda has already filled error by the time ok is false.
    if (!ok) return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

}  // namespace strova::fleetsim
