/*
 * Packs and unpacks the fixed-length login and logout messages. Byte 0 is the type, byte 1 the
 * sub-code and byte 2 the slot; commands go on with two text fields, replies with a result code.
 * The parsers return nullopt on a wrong length, type or sub-code, while the builders copy what
 * they are given unchecked.
 */
#include "dvr/login_messages.h"

#include <cstring>

#include "dvr/wire_bytes.h"

namespace strova::dvr {
namespace {

constexpr size_t kUserOffset = 3;
// The user field fills bytes 3 to 34, and the password ends at 35 + 32 = 67, the whole command.
constexpr size_t kPasswordOffset = 35;
constexpr size_t kResultOffset = 35;

}  // namespace

std::array<uint8_t, kLoginCommandBytes> BuildLoginCommand(const LoginCommand& command) {
  std::array<uint8_t, kLoginCommandBytes> out{};
  out[0] = kTypeLoginCommand;
  out[1] = command.sub_code;
  out[2] = command.slot;
  std::memcpy(out.data() + kUserOffset, command.user.data(), kTextFieldBytes);
  std::memcpy(out.data() + kPasswordOffset, command.password.data(), kTextFieldBytes);
  return out;
}

std::optional<LoginCommand> ParseLoginCommand(std::span<const uint8_t> message) {
  // Length is tested first, so an empty message is never indexed.
  if (message.size() != kLoginCommandBytes || message[0] != kTypeLoginCommand) return std::nullopt;
  if (message[1] != kLoginRequest && message[1] != kLogoutRequest) return std::nullopt;
  LoginCommand command;
  command.sub_code = message[1];
  command.slot = message[2];
  std::memcpy(command.user.data(), message.data() + kUserOffset, kTextFieldBytes);
  std::memcpy(command.password.data(), message.data() + kPasswordOffset, kTextFieldBytes);
  return command;
}

std::array<uint8_t, kLoginReplyBytes> BuildLoginReply(const LoginReply& reply) {
  std::array<uint8_t, kLoginReplyBytes> out{};
  out[0] = kTypeLoginCommand;
  out[1] = reply.sub_code;
  out[2] = reply.slot;
  // Bytes 3 to 34 stay zero; ParseLoginReply ignores them.
  PutU32(out.data() + kResultOffset, reply.result_code);
  return out;
}

std::optional<LoginReply> ParseLoginReply(std::span<const uint8_t> message) {
  if (message.size() != kLoginReplyBytes || message[0] != kTypeLoginCommand) return std::nullopt;
  if (message[1] != kLoginReply && message[1] != kLogoutReply) return std::nullopt;
  return LoginReply{message[1], message[2], GetU32(message.data() + kResultOffset)};
}

}  // namespace strova::dvr
