/*
 * Turns a ServerMessage into a flat byte string and back. EncodeServerMessage appends the fields
 * with the Put helpers and DecodeServerMessage takes them off through a Reader in the same order,
 * so a field added to one must be added to the other at the same place. Reader remembers a failed
 * read instead of stopping, which lets the decoder read all the fields after the kind and judge
 * them once at the end.
 */
#include "peers/server_message_codec.h"

namespace strova::peers {
namespace {

// The decoder accepts this exact value alone, so a change of the layout needs a new number.
constexpr uint8_t kVersion = 1;
constexpr size_t kMaxText = 255;

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, uint16_t v) {
  // Low byte first: 0x1234 goes out as 34 12.
  PutU8(out, static_cast<uint8_t>(v));
  PutU8(out, static_cast<uint8_t>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) PutU8(out, static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(std::string& out, std::string_view text) {
  // Longer text is cut, so the length byte matches what follows: 300 bytes go out as 255.
  const size_t n = text.size() < kMaxText ? text.size() : kMaxText;
  PutU8(out, static_cast<uint8_t>(n));
  out.append(text.substr(0, n));
}
void PutAddress(std::string& out, const WireAddress& a) {
  PutU32(out, a.ip);
  PutU16(out, a.port);
}
void PutGuid(std::string& out, const WireGuid& g) {
  for (uint32_t w : g.words) PutU32(out, w);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == bytes_.size(); }
  uint8_t U8() {
    // Reading past the end gives zeros and clears ok_, which nothing sets again.
    if (at_ >= bytes_.size()) {
      ok_ = false;
      return 0;
    }
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  uint16_t U16() {
    // Read in a statement of its own, because the operands of | have no fixed order of evaluation.
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
    return v;
  }
  std::string Text() {
    const size_t n = U8();
    // at_ never passes the size, so the subtraction cannot wrap.
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    std::string text(bytes_.substr(at_, n));
    at_ += n;
    return text;
  }
  WireAddress Address() {
    WireAddress a;
    a.ip = U32();
    a.port = U16();
    return a;
  }
  WireGuid Guid() {
    WireGuid g;
    for (uint32_t& w : g.words) w = U32();
    return g;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string EncodeServerMessage(const ServerMessage& m, std::string_view sender) {
  std::string out;
  out.reserve(128);
  PutU8(out, kVersion);
  PutU8(out, static_cast<uint8_t>(m.kind));
  PutText(out, sender);
  PutU32(out, m.attempt);
  PutU8(out, m.from_requester_side ? 1 : 0);
  PutGuid(out, m.requester);
  PutGuid(out, m.target);
  PutAddress(out, m.address);
  for (const WireAddress& a : m.private_addresses) PutAddress(out, a);
  PutU16(out, m.port);
  PutU8(out, m.notice);
  PutText(out, m.name);
  return out;
}

std::optional<ServerMessage> DecodeServerMessage(std::string_view bytes) {
  Reader in(bytes);
  if (in.U8() != kVersion) return std::nullopt;
  ServerMessage m;
  const uint8_t kind = in.U8();
  // Checked before the cast. A kind numbered after kNameTaken is refused until this bound moves.
  if (kind < static_cast<uint8_t>(ServerMessage::Kind::kPunchAsk) ||
      kind > static_cast<uint8_t>(ServerMessage::Kind::kNameTaken)) {
    return std::nullopt;
  }
  m.kind = static_cast<ServerMessage::Kind>(kind);
  m.from_server = in.Text();
  m.attempt = in.U32();
  const uint8_t side = in.U8();
  m.requester = in.Guid();
  m.target = in.Guid();
  m.address = in.Address();
  // The count is not in the message, so both servers must be built with the same one.
  for (WireAddress& a : m.private_addresses) a = in.Address();
  m.port = in.U16();
  m.notice = in.U8();
  m.name = in.Text();
  // Left-over bytes are refused as well as missing ones, and so is a message without a sender.
  if (!in.ok() || !in.AtEnd() || side > 1 || m.from_server.empty()) return std::nullopt;
  m.from_requester_side = side == 1;
  return m;
}

}  // namespace strova::peers
