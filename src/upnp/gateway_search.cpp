/*
 * Sends search messages over a channel and hands each new location from the answers to a trial
 * until one succeeds. Attempts alternate the two messages, each followed by one drain of the
 * queued answers. A last stretch of short sleeps and drains can then catch late ones. One Search
 * object serves the whole run, so its list of failed locations holds across attempts.
 */
#include "upnp/gateway_search.h"

#include <algorithm>
#include <vector>

#include "upnp/ssdp_answer.h"

namespace strova::upnp {
namespace {

enum class DrainOutcome { kFound, kNothing, kRejectedOnly, kTried };

class Search {
 public:
  Search(SsdpChannel& channel, const LocationTrial& trial) : channel_(channel), trial_(trial) {}

  DrainOutcome Drain() {
    int received = 0;
    bool tried = false;
    std::string answer;
    // The count is tested before Receive, so an answer beyond the bound stays queued for the next
    // drain.
    while (received < kAnswersPerDrain && channel_.Receive(&answer)) {
      ++received;
      const auto location = LocationFromSsdpAnswer(answer);
      if (!location) continue;
      if (std::find(failed_.begin(), failed_.end(), *location) != failed_.end()) continue;
      // Skips rather than stops, so the queue is still emptied once four locations have failed.
      if (static_cast<int>(failed_.size()) >= kLocationTrialLimit) continue;
      tried = true;
      if (trial_(*location)) return DrainOutcome::kFound;
      failed_.push_back(*location);
    }
    if (tried) return DrainOutcome::kTried;
    return received > 0 ? DrainOutcome::kRejectedOnly : DrainOutcome::kNothing;
  }

 private:
  SsdpChannel& channel_;
  const LocationTrial& trial_;
  std::vector<std::string> failed_;
};

}  // namespace

bool SearchGateway(SsdpChannel& channel, const SsdpDestinations& destinations,
                   const SearchTiming& timing, const Sleeper& sleep, const LocationTrial& trial,
                   const StopCheck& stopped) {
  const auto stopping = [&stopped] { return stopped && stopped(); };
  Search search(channel, trial);
  for (int attempt = 0; attempt < timing.tries; ++attempt) {
    if (stopping()) return false;
    const std::string_view message =
        attempt % 2 == 0 ? kSearchForRootDevice : kSearchForGatewayDevice;
    for (const SsdpDestination& destination : destinations) channel.Send(message, destination);
    // The socket does not wait: the answer to this attempt is normally read in the next.
    const DrainOutcome outcome = search.Drain();
    if (outcome == DrainOutcome::kFound) return true;
    const bool last = attempt + 1 == timing.tries;
    if (last && timing.finalPollMs > 0) break;  // the poll below takes the last pause
    // When answers came but none led to a trial, the next attempt follows without a pause.
    if (outcome != DrainOutcome::kRejectedOnly && !stopping()) sleep(timing.pauseMs);
  }
  if (timing.finalPollMs == 0) return false;
  // A step of 0 would never advance waited, so it is raised to 1.
  const uint32_t step = std::max<uint32_t>(timing.pollStepMs, 1);
  for (uint32_t waited = 0; waited < timing.finalPollMs;) {
    if (stopping()) return false;
    // The last pause is cut to what is left: 120 ms in steps of 50 sleeps 50, 50 and 20.
    const uint32_t pause = std::min(step, timing.finalPollMs - waited);
    sleep(pause);
    waited += pause;
    if (search.Drain() == DrainOutcome::kFound) return true;
  }
  return false;
}

}  // namespace strova::upnp
