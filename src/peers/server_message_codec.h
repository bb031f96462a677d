#pragma once
// The bytes of a ServerMessage between two rendezvous servers (over the shared registry's
// channels). Little-endian, a version first; anything short, long or unknown decodes to
// nothing, since the channel is shared with every server of the group.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peers/registry.h"

namespace strova::peers {

// `sender` is the sending server's identifier (at most 255 bytes), carried in the message.
std::string EncodeServerMessage(const ServerMessage& message, std::string_view sender);
// With `from_server` set to the sender's identifier.
std::optional<ServerMessage> DecodeServerMessage(std::string_view bytes);

}  // namespace strova::peers
