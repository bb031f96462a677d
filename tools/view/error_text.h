#pragma once
// The library's last error code in words, for the call that failed.
#include <cstdint>
#include <string>

namespace strova::view {

enum class Step {
  kServerConnect,  // C_ConnectNATServer
  kLookup,         // C_ConnectUser1
  kDirectConnect,  // C_ConnectUser2 (sets no code)
  kLogin,
  kChannels,
  kDays,
  kRecordings,
  kOpen,
};

// `code` is C_GetNetLocalPort() after the failed call, `before` its value before the call:
// an unchanged code may be left from an earlier call.
std::string ExplainFailure(Step step, int32_t code, int32_t before);

}  // namespace strova::view
