// An HTTP answer from the gateway, in pieces of any size: the result must not depend on
// how the bytes arrived, must stay within its limit, and is then walked as a description.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upnp/gateway_description.h"
#include "upnp/http_answer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] % 64 + 1;
  const size_t limit = data[1] < 128 ? strova::upnp::kHttpAnswerLimit : 64 + data[1] * 8u;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  strova::upnp::HttpAnswerReader whole(limit);
  whole.Append(bytes);
  strova::upnp::HttpAnswerReader pieces(limit);
  for (size_t at = 0; at < bytes.size(); at += piece) pieces.Append(bytes.substr(at, piece));

  Check(whole.state() == pieces.state());
  if (whole.state() != strova::upnp::HttpAnswerReader::State::kTooLarge) {
    const std::string answer = whole.Answer();
    Check(answer == pieces.Answer());
    Check(answer.size() <= limit);
    Check(answer.size() <= bytes.size());
    if (whole.state() == strova::upnp::HttpAnswerReader::State::kComplete) {
      Check(whole.HeaderComplete());
    }
    const auto service =
        strova::upnp::WalkGatewayDescription(answer, "http://192.168.0.1:80/desc.xml", nullptr);
    if (service) Check(!service->controlUrl.empty());
  }
  return 0;
}
