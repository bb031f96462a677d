// strova-fleetsim: a fleet of simulated recorders and viewers against a rendezvous server on
// this machine, for measuring how many registrations one server holds and how fast it
// answers lookups and schedules punches meanwhile.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/settings.h"
#include "fleet_layout.h"
#include "fleet_options.h"
#include "fleet_report.h"
#include "fleet_run.h"
#include "open_file_limit.h"
#include "peers/config_file.h"
#include "peers/transport_shell.h"

namespace {

using namespace strova;

constexpr const char* kProgram = "strova-fleetsim";

// Status 2 marks a bad command line, config file or fleet layout; main returns 1 when the
// open-file limit or opening the run stops it.
int Fail(const std::string& message) {
  peers::PrintLine(kProgram, message);
  std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
  return 2;
}

// The two passwords leave by different routes: server-password goes into the core settings, where
// main picks it up through CurrentSettings, and lookup-password is written to the caller's string.
// Reading stops at the first bad entry, and whatever earlier entries set stays set. If the entries
// hold a key twice, the later value replaces the earlier one.
bool ReadConfig(const std::string& path, std::string* lookup_password, std::string* error) {
  std::vector<peers::ConfigEntry> entries;
  if (!peers::ReadConfigFile(path, entries, *error)) return false;
  for (const auto& e : entries) {
    const std::string where = path + ":" + std::to_string(e.line) + ": ";
    if (e.key == "server-password") {
      if (!core::SetSetting("server.password", e.value.c_str())) {
        *error = where + "server-password must be 32 hex digits";
        return false;
      }
    } else if (e.key == "lookup-password") {
      *lookup_password = e.value;
    } else {
      *error = where + "unknown setting " + peers::KeyForMessage(e.key);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fleetsim::FleetOptions options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (fleetsim::ParseFleetOptions(args, &options, &error)) {
    case fleetsim::ParseOutcome::kHelp:
      std::fputs(fleetsim::kFleetUsage, stdout);
      return 0;
    case fleetsim::ParseOutcome::kError:
      return Fail(error);
    case fleetsim::ParseOutcome::kRun:
      break;
  }
  std::string lookup_password;
  if (!options.config.empty()) {
    if (!ReadConfig(options.config, &lookup_password, &error)) return Fail(error);
    if (const std::string warning = peers::ConfigReadableWarning(options.config);
        !warning.empty()) {
      peers::PrintLine(kProgram, warning);
    }
  }
  const auto layout = fleetsim::FleetLayout::Make(
      fleetsim::FleetShape{options.first_ip, options.recorders, options.recorders_per_address,
                           options.viewers},
      &error);
  if (!layout) return Fail(error);

  // Widened to 64 bits before adding, so the sum of two large counts does not wrap.
  const uint64_t machines = uint64_t{options.recorders} + options.viewers;
  // Without sharing, 1000 recorders and 50 viewers need 1050 sockets. With sharing the count is
  // the recorders per address, so 8 per address need 8 sockets however large the fleet is; a
  // setting of 0 still counts as 1.
  const uint64_t sockets =
      options.shared_sockets ? std::max(1u, options.recorders_per_address) : machines;
  // Done before the run is opened, and with the process's other files on top: 1050 sockets ask for
  // a limit of 1082.
  const fleetsim::FileLimit limit =
      fleetsim::RaiseOpenFileLimit(sockets + fleetsim::kFilesBesideSockets);
  const uint64_t room = fleetsim::MachinesWithin(limit);
  // The limit may end up lower than asked, so the fleet is checked against what holds now: a soft
  // limit of 1024 leaves 992 sockets, too few for 1050.
  if (room < sockets) {
    peers::PrintLine(kProgram,
                     "the open-file limit (" + std::to_string(limit.soft) + ", hard " +
                         std::to_string(limit.hard) + ") leaves room for " + std::to_string(room) +
                         " sockets, not the " + std::to_string(sockets) +
                         " this fleet needs (one per recorder and viewer; with --shared-sockets "
                         "one per recorder sharing an address). Raise the hard limit (ulimit -Hn; "
                         "past it needs CAP_SYS_RESOURCE), simulate fewer, or share sockets.");
    return 1;
  }

  fleetsim::ServerSettings server;
  server.addresses = options.servers;
  // Has to come after ReadConfig, which is what puts the config file's server-password into these
  // settings.
  server.password = core::CurrentSettings().serverPassword;
  server.retry_ms = options.retry_ms;
  fleetsim::FleetRun run(options, *layout, server, lookup_password);
  if (!run.Open(&error)) {
    peers::PrintLine(kProgram, error);
    return 1;
  }
  // A stop signal ends the run early, with its report.
  peers::InstallStopSignals();
  // Each line is flushed because stdout is block-buffered when it goes to a pipe or file, and
  // progress would show up late there.
  const fleetsim::FleetResult result = run.Run([](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  std::fputs(fleetsim::FormatReport(result).c_str(), stdout);
  std::printf("%s\n", fleetsim::FormatSummary(result).c_str());
  return 0;
}
