#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dvr/message_types.h"
#include "dvr/text_field.h"

// The DVR's login family: login and logout commands and their replies.
namespace strova::dvr {

struct LoginCommand {
  uint8_t sub_code = kLoginRequest;  // kLoginRequest or kLogoutRequest
  uint8_t slot = 0;
  TextField user{};
  TextField password{};
};

std::array<uint8_t, kLoginCommandBytes> BuildLoginCommand(const LoginCommand& command);
// Only sub-codes 0 and 2, exactly 67 bytes.
std::optional<LoginCommand> ParseLoginCommand(std::span<const uint8_t> message);

struct LoginReply {
  uint8_t sub_code = kLoginReply;  // kLoginReply or kLogoutReply
  uint8_t slot = 0;
  uint32_t result_code = 0;
};

std::array<uint8_t, kLoginReplyBytes> BuildLoginReply(const LoginReply& reply);
// Only sub-codes 1 and 3, exactly 39 bytes; whatever else a reply holds makes it wrong.
std::optional<LoginReply> ParseLoginReply(std::span<const uint8_t> message);

}  // namespace strova::dvr
