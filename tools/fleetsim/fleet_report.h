#pragma once
// The final report of a run, for people, and its one-line key=value summary for scripts.
#include <string>

#include "fleet_result.h"

namespace strova::fleetsim {

std::string FormatReport(const FleetResult& result);
// "summary key=value ..."; the server's keys are -1 when its usage was not read.
std::string FormatSummary(const FleetResult& result);

}  // namespace strova::fleetsim
