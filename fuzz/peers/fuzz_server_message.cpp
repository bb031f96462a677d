// The messages between two rendezvous servers as they come off the shared registry's
// channel: any bytes decode to nothing or to a message that encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peers/server_message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto message = strova::peers::DecodeServerMessage(bytes);
  if (message && strova::peers::EncodeServerMessage(*message, message->from_server) != bytes) {
    std::abort();
  }
  return 0;
}
