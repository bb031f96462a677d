/*
 * Turns the text of two /proc files into memory and processor figures. ReadProcessUsage loads both
 * files whole and hands them to StatusFieldKb and CpuTicksOfStat, which work on the text alone and
 * share NumberAt for the digits. A failure at any step travels up as an empty optional, so a
 * caller gets a complete reading or none. Tick totals are cumulative; CoreShare turns two of them
 * into a load.
 */
#include "process_usage.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace strova::fleetsim {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parsing stops at the first non-digit, so "1234 kB" gives 1234. No digits, or a value beyond 64
// bits, gives an empty result.
std::optional<uint64_t> NumberAt(std::string_view text, size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + at) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> StatusFieldKb(std::string_view status, std::string_view field) {
  size_t line = 0;
  while (line < status.size()) {
    size_t end = status.find('\n', line);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view text = status.substr(line, end - line);
    // The colon right after the name makes this a whole-name match: a field that merely begins
    // with the same letters is passed over.
    if (text.size() > field.size() && text.substr(0, field.size()) == field &&
        text[field.size()] == ':') {
      size_t at = field.size() + 1;
      while (at < text.size() && text[at] == '\t') ++at;
      return NumberAt(text, at);
    }
    line = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> CpuTicksOfStat(std::string_view stat) {
  // The command name in parentheses may hold spaces and parentheses: fields count from the
  // last ')'. After it come state (3), then fields 4 to 13, utime (14) and stime (15).
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t at = close + 1;
  // The command name is field 2, so the first word after the parenthesis, the state, raises the
  // count to 3.
  int field = 2;
  uint64_t total = 0;
  int found = 0;
  while (at < stat.size() && found < 2) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    if (at >= stat.size()) break;
    ++field;
    if (field == 14 || field == 15) {
      const auto value = NumberAt(stat, at);
      if (!value) return std::nullopt;
      total += *value;
      ++found;
    }
    while (at < stat.size() && stat[at] != ' ') ++at;
  }
  // A line that ends before field 15 yields nothing rather than utime alone.
  if (found != 2) return std::nullopt;
  return total;
}

std::optional<ProcessUsage> ReadProcessUsage(uint32_t pid) {
  const std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  const auto status = ReadFile(base + "/status");
  const auto stat = ReadFile(base + "/stat");
  // The files are opened one after the other, so the process can exit in between; one missing file
  // discards the other.
  if (!status || !stat) return std::nullopt;
  const auto rss = StatusFieldKb(*status, "VmRSS");
  const auto peak = StatusFieldKb(*status, "VmHWM");
  const auto ticks = CpuTicksOfStat(*stat);
  if (!rss || !peak || !ticks) return std::nullopt;
  return ProcessUsage{*rss, *peak, *ticks};
}

std::optional<ProcessUsage> ReadProcessesUsage(const std::vector<uint32_t>& pids) {
  if (pids.empty()) return std::nullopt;
  ProcessUsage sum;
  for (const uint32_t pid : pids) {
    const auto one = ReadProcessUsage(pid);
    if (!one) return std::nullopt;
    sum.rss_kb += one->rss_kb;
    // The processes may have peaked at different times, so the summed peak can exceed what they
    // ever held together.
    sum.peak_rss_kb += one->peak_rss_kb;
    sum.cpu_ticks += one->cpu_ticks;
  }
  return sum;
}

double CoreShare(uint64_t ticks_before, uint64_t ticks_after, double seconds) {
  const long per_second = sysconf(_SC_CLK_TCK);
  // A total that went backwards would wrap in the unsigned subtraction, so it counts as no load.
  // With 100 ticks per second, 250 ticks over 5 seconds come out as 0.5.
  if (seconds <= 0 || per_second <= 0 || ticks_after < ticks_before) return 0;
  return static_cast<double>(ticks_after - ticks_before) / static_cast<double>(per_second) /
         seconds;
}

}  // namespace strova::fleetsim
