/*
 * Turns a finished FleetResult into two texts: an aligned report of several lines for reading and
 * a single line of key=value pairs for scripts. Both formatters take their counts from the result
 * and share the small helpers for derived figures, so a rate or a per-recorder size reads the same
 * in both. The helpers turn a missing usage reading or a zero divisor into 0, and the formatters
 * decide how to show that the server was not read. Nothing here keeps state or changes the result.
 */
#include "fleet_report.h"

#include <cstdio>

namespace strova::fleetsim {
namespace {

// snprintf cuts the text at 47 characters, so an enormous value comes out shortened rather than
// running past the buffer.
std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Takes microseconds and gives milliseconds with two decimals, so 1234 becomes "1.23".
std::string Ms(uint64_t us) { return Fixed(static_cast<double>(us) / 1000.0, 2); }

// The label is padded to 24 columns, so with the indent and the space after it the values line up
// from the 28th column; a longer label would push its value to the right. The value is appended
// outside the fixed buffer and may have any length.
std::string Line(const char* label, const std::string& value) {
  char text[64];
  std::snprintf(text, sizeof text, "  %-24s ", label);
  return text + value + "\n";
}

// lookup_seconds is 0 when the run ended before lookups could start, and the rate is then 0
// instead of a division by zero. 2900 lookups in 29 s give 100.
double LookupsPerSecond(const FleetResult& r) {
  return r.lookup_seconds > 0 ? static_cast<double>(r.viewer.lookups_sent) / r.lookup_seconds : 0.0;
}

uint64_t LookupsFailed(const FleetResult& r) {
  return r.viewer.lookups_not_online + r.viewer.lookups_unanswered;
}

// With 10 punches requested and 5 succeeded, 1 failed, 1 refused and 1 unfinished, 2 are in
// flight. The subtraction is unsigned, so the comparison keeps a larger ended sum from wrapping to
// a huge number.
uint64_t PunchesInFlight(const ViewerStats& v) {
  const uint64_t ended =
      v.punches_succeeded + v.punches_failed + v.punches_refused + v.punches_unfinished;
  return v.punches_requested > ended ? v.punches_requested - ended : 0;
}

// Both readings are needed, as growth and CPU share compare the two; callers check this before
// they dereference either optional.
bool HaveServer(const FleetResult& r) { return r.server_start && r.server_end; }

// Resident memory the server gained while the fleet connected, per recorder held.
double ServerKbPerRecorder(const FleetResult& r) {
  // Growth from 20000 to 30000 KB with 1000 recorders held gives 10 KB each. The readings are
  // subtracted as doubles so that a server that shrank gives a negative number, which is reported
  // as 0.
  if (!HaveServer(r) || r.registrations_held == 0) return 0;
  const double grown =
      static_cast<double>(r.server_end->rss_kb) - static_cast<double>(r.server_start->rss_kb);
  return grown > 0 ? grown / static_cast<double>(r.registrations_held) : 0.0;
}

double ServerCores(const FleetResult& r) {
  if (!HaveServer(r)) return 0;
  return CoreShare(r.server_start->cpu_ticks, r.server_end->cpu_ticks, r.measured_seconds);
}

double SelfCores(const FleetResult& r) {
  // A missing reading gives 0 cores; unlike the server's figures, the simulator's have no separate
  // mark for it.
  if (!r.self_start || !r.self_end) return 0;
  return CoreShare(r.self_start->cpu_ticks, r.self_end->cpu_ticks, r.measured_seconds);
}

}  // namespace

std::string FormatReport(const FleetResult& r) {
  const ViewerStats& v = r.viewer;
  std::string out = "strova-fleetsim report\n";
  out +=
      Line("fleet", std::to_string(r.recorders) + " recorders, " + std::to_string(r.viewers) +
                        " viewers (" + std::to_string(r.viewers_connected) + " connected), " +
                        std::to_string(r.servers) + (r.servers == 1 ? " server, " : " servers, ") +
                        std::to_string(r.seconds) + " s asked, " + Fixed(r.measured_seconds, 1) +
                        " s run");
  out += Line("registrations held",
              std::to_string(r.registrations_held) + " of " + std::to_string(r.recorders));
  out += Line("registrations lost", std::to_string(r.registrations_lost));
  out += Line("registrations refused", std::to_string(r.registrations_refused));
  out += Line("never registered", std::to_string(r.never_registered));
  out += Line("lookups done", std::to_string(v.lookups_sent) + " (online " +
                                  std::to_string(v.lookups_online) + ", not online " +
                                  std::to_string(v.lookups_not_online) + ", unanswered " +
                                  std::to_string(v.lookups_unanswered) + ")");
  out += Line("lookups failed", std::to_string(LookupsFailed(r)));
  out += Line("lookups skipped",
              std::to_string(r.lookups_skipped) + " (due while no viewer or recorder was free)");
  out += Line("lookups per second", Fixed(LookupsPerSecond(r), 1));
  out += Line("lookup-to-reply", "median " + Ms(v.lookup_to_reply.Quantile(0.5)) + " ms, p99 " +
                                     Ms(v.lookup_to_reply.Quantile(0.99)) + " ms, max " +
                                     Ms(v.lookup_to_reply.max()) + " ms");
  out += Line("lookup-to-schedule", "median " + Ms(v.lookup_to_schedule.Quantile(0.5)) +
                                        " ms, p99 " + Ms(v.lookup_to_schedule.Quantile(0.99)) +
                                        " ms, max " + Ms(v.lookup_to_schedule.max()) + " ms");
  out +=
      Line("punches",
           std::to_string(v.punches_requested) + " asked, " + std::to_string(v.schedules) +
               " scheduled, " + std::to_string(v.punches_succeeded) + " punched, " +
               std::to_string(v.punches_failed) + " failed, " + std::to_string(v.punches_refused) +
               " refused, " + std::to_string(v.punches_unfinished) + " unfinished, " +
               std::to_string(PunchesInFlight(v)) + " still running");
  if (HaveServer(r)) {
    if (r.server_processes > 1) {
      out += Line("server processes", std::to_string(r.server_processes) + ", figures summed");
    }
    out += Line("server RSS", std::to_string(r.server_end->rss_kb) + " KB (peak " +
                                  std::to_string(r.server_end->peak_rss_kb) + " KB, " +
                                  Fixed(ServerKbPerRecorder(r), 2) +
                                  " KB per held recorder grown since the start)");
    out += Line("server CPU",
                Fixed(ServerCores(r), 3) + " cores over " + Fixed(r.measured_seconds, 1) + " s");
  } else {
    out += Line("server usage", "not read (no --server-pid, or the process was gone)");
  }
  out += Line("simulator", std::to_string(r.bytes_per_machine) + " bytes per machine, " +
                               Fixed(SelfCores(r), 3) + " cores");
  out += Line("datagrams", std::to_string(r.datagrams_sent) + " sent, " +
                               std::to_string(r.datagrams_received) + " received, " +
                               std::to_string(r.send_errors) + " send errors");
  return out;
}

std::string FormatSummary(const FleetResult& r) {
  const ViewerStats& v = r.viewer;
  const bool server = HaveServer(r);
  std::string out = "summary";
  // Each pair is written with a space in front, so the line starts with the bare word "summary"
  // and ends without a space or newline.
  const auto add = [&](const char* key, const std::string& value) {
    out += ' ';
    out += key;
    out += '=';
    out += value;
  };
  add("recorders", std::to_string(r.recorders));
  add("viewers", std::to_string(r.viewers));
  add("servers", std::to_string(r.servers));
  add("seconds", std::to_string(r.seconds));
  add("ran_s", Fixed(r.measured_seconds, 1));
  add("held", std::to_string(r.registrations_held));
  add("lost", std::to_string(r.registrations_lost));
  add("refused", std::to_string(r.registrations_refused));
  add("never_registered", std::to_string(r.never_registered));
  add("lookups", std::to_string(v.lookups_sent));
  add("lookups_online", std::to_string(v.lookups_online));
  add("lookups_failed", std::to_string(LookupsFailed(r)));
  add("lookups_skipped", std::to_string(r.lookups_skipped));
  add("lookups_per_s", Fixed(LookupsPerSecond(r), 1));
  add("reply_p50_ms", Ms(v.lookup_to_reply.Quantile(0.5)));
  add("reply_p99_ms", Ms(v.lookup_to_reply.Quantile(0.99)));
  add("schedules", std::to_string(v.schedules));
  add("schedule_p50_ms", Ms(v.lookup_to_schedule.Quantile(0.5)));
  add("schedule_p99_ms", Ms(v.lookup_to_schedule.Quantile(0.99)));
  add("punched", std::to_string(v.punches_succeeded));
  // Wider than the report's "failed" count: refused and unfinished punches are added in, so 3
  // failed, 2 refused and 1 unfinished give 6 here.
  add("punches_failed",
      std::to_string(v.punches_failed + v.punches_refused + v.punches_unfinished));
  add("server_rss_kb", server ? std::to_string(r.server_end->rss_kb) : "-1");
  add("server_kb_per_recorder", server ? Fixed(ServerKbPerRecorder(r), 2) : "-1");
  add("server_cores", server ? Fixed(ServerCores(r), 3) : "-1");
  add("sim_bytes_per_machine", std::to_string(r.bytes_per_machine));
  add("sim_cores", Fixed(SelfCores(r), 3));
  add("send_errors", std::to_string(r.send_errors));
  return out;
}

}  // namespace strova::fleetsim
