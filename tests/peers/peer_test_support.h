/*
 * Captures what code under test sends through a PeerOutput and builds the bytes to compare it
 * with. Each call on RecordingOutput appends a copy of its arguments to a public vector in call
 * order, so a test drives the code first and then inspects those vectors. Round-trip answers go
 * the other way: a test fills them in beforehand. Expected messages come from Expect, whose
 * chained writers fill a buffer of fixed length that converts to a byte vector.
 */
#pragma once
// A PeerOutput that records everything, and a writer for expected messages.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "peers/peer_output.h"

namespace strova::peers::testing {

struct SentMessage {
  WireAddress to;
  std::vector<uint8_t> bytes;
  Reliability reliability;
};

struct OfflineMessage {
  WireAddress to;
  uint8_t inner_code;
  std::vector<uint8_t> data;
};

class RecordingOutput : public PeerOutput {
 public:
  void Send(const WireAddress& to, std::span<const uint8_t> bytes,
            Reliability reliability) override {
    // Copies the bytes, because the span is only a view and the caller may reuse its buffer after
    // the call.
    sent.push_back({to, {bytes.begin(), bytes.end()}, reliability});
  }
  void SendOffline(const WireAddress& to, uint8_t inner_code,
                   std::span<const uint8_t> data) override {
    offline.push_back({to, inner_code, {data.begin(), data.end()}});
  }
  void Close(const WireAddress& to) override { closed.push_back(to); }
  void Log(std::string_view line) override { log.emplace_back(line); }
  int RoundTripMs(const WireAddress& to) override {
    for (const auto& [address, ms] : round_trips) {
      if (address == to) return ms;
    }
    return -1;
  }

  // Leaves `sent` empty, so the next Take returns only later messages; the other lists keep
  // growing.
  std::vector<SentMessage> Take() { return std::exchange(sent, {}); }
  std::string AllLog() const {
    std::string all;
    for (const auto& l : log) all += l + "\n";
    return all;
  }

  std::vector<SentMessage> sent;
  std::vector<OfflineMessage> offline;
  std::vector<WireAddress> closed;
  std::vector<std::string> log;
  // What RoundTripMs answers; -1 for an address not listed.
  std::vector<std::pair<WireAddress, int>> round_trips;
};

inline WireAddress Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return WireAddress{static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) |
                         (static_cast<uint32_t>(c) << 16) | (static_cast<uint32_t>(d) << 24),
                     port};
}

inline WireGuid Guid(uint32_t seed) { return WireGuid{{seed, seed + 1, seed + 2, seed + 3}}; }

// Builds an expected message byte by byte: little-endian values at fixed offsets.
class Expect {
 public:
  // Bytes that no writer touches stay 0, so a comparison checks the gaps too.
  explicit Expect(size_t length) : bytes_(length, 0) {}
  Expect& U8(size_t at, uint8_t v) {
    // at() throws when the offset is past the length; the other writers all end here, so none can
    // grow the message.
    bytes_.at(at) = v;
    return *this;
  }
  Expect& U16(size_t at, uint16_t v) { return U8(at, v & 0xFF).U8(at + 1, v >> 8); }
  Expect& U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(at + i, static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Expect& U64(size_t at, uint64_t v) {
    return U32(at, static_cast<uint32_t>(v)).U32(at + 4, static_cast<uint32_t>(v >> 32));
  }
  Expect& F64(size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return U64(at, bits);
  }
  Expect& Ip(size_t at, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return U8(at, a).U8(at + 1, b).U8(at + 2, c).U8(at + 3, d);
  }
  Expect& Text(size_t at, const std::string& text) {
    // Writes no terminator and no length.
    for (size_t i = 0; i < text.size(); ++i) U8(at + i, static_cast<uint8_t>(text[i]));
    return *this;
  }
  Expect& Guid(size_t at, const WireGuid& g) {
    for (int i = 0; i < 4; ++i) U32(at + 4 * i, g.words[i]);
    return *this;
  }
  Expect& Fill(size_t at, size_t count, uint8_t v) {
    for (size_t i = 0; i < count; ++i) U8(at + i, v);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  operator std::vector<uint8_t>() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace strova::peers::testing
