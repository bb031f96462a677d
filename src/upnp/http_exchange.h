#pragma once
// One HTTP request and its answer over a TCP connection of its own, with every wait bounded.
#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/gateway_search.h"
#include "upnp/http_answer.h"
#include "upnp/url_parts.h"

namespace strova::upnp {

struct ExchangeTiming {
  int connectTries = 4;
  uint32_t connectPauseMs = 100;      // between connect attempts
  uint32_t connectTimeoutMs = 2000;   // per attempt
  uint32_t receiveTimeoutMs = 3000;   // silence that ends the answer
  uint32_t exchangeTimeoutMs = 5000;  // the whole exchange, connect attempts included
  size_t answerLimit = kHttpAnswerLimit;
};

// Reads at most this much per receive.
constexpr size_t kHttpReadBytes = 102'400;

enum class ExchangeResult {
  kAnswered,  // *answer holds what arrived (perhaps nothing, if the gateway was silent)
  kConnectFailed,
  kSendFailed,
  kAnswerTooLarge,
  kStopped,  // `stopped` held before the answer was complete
};

// With a stop check, no single wait on the socket lasts longer than this.
constexpr uint32_t kStopCheckStepMs = 20;

// Connects to the dotted-quad host of `target`, sends `request` and reads the answer until
// its end (Content-Length or chunked framing), the gateway's close, a receive time-out or
// the exchange time-out, which bounds the whole exchange however the gateway sends (one byte
// at a time cannot stretch it). *answer is the header followed by the de-chunked body.
// Ends soon after `stopped` holds.
ExchangeResult RunHttpExchange(const UrlParts& target, std::string_view request,
                               const ExchangeTiming& timing, const Sleeper& sleep,
                               std::string* answer, const StopCheck& stopped = {});

}  // namespace strova::upnp
