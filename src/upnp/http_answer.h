#pragma once
// Reads one HTTP answer from the bytes as they arrive and tells when it is complete:
// at the end given by Content-Length, at the end of a chunked body (de-chunked here), or
// never (then the connection's close or a time-out ends it).
#include <cstdint>
#include <string>
#include <string_view>

namespace strova::upnp {

// Gateways answer with a few kilobytes; more than this is refused.
constexpr size_t kHttpAnswerLimit = 1 << 20;

class HttpAnswerReader {
 public:
  enum class State { kReading, kComplete, kTooLarge };

  explicit HttpAnswerReader(size_t limitBytes = kHttpAnswerLimit) : limit_(limitBytes) {}

  // Takes the next bytes of the answer. Bytes after the end of the answer are dropped.
  State Append(std::string_view bytes);
  State state() const { return state_; }
  bool HeaderComplete() const { return headerComplete_; }
  // A chunked body that broke its framing ends the answer where the break is.
  bool Malformed() const { return malformed_; }

  // The answer so far: the header as received (ending with its blank line), then the body.
  std::string Answer() const;

 private:
  enum class Framing { kUntilClose, kLength, kChunked };
  enum class ChunkPhase { kSize, kData, kDataEnd, kTrailer };

  void ReadFraming();
  void TakeBody();
  void TakeChunks();
  void EndMalformed();
  bool Oversized() const { return header_.size() + body_.size() > limit_; }

  size_t limit_;
  State state_ = State::kReading;
  bool headerComplete_ = false;
  bool malformed_ = false;
  std::string header_;   // until complete: everything received so far
  std::string pending_;  // body bytes not yet taken
  std::string body_;
  Framing framing_ = Framing::kUntilClose;
  uint64_t contentLength_ = 0;
  ChunkPhase chunkPhase_ = ChunkPhase::kSize;
  uint64_t chunkLeft_ = 0;
};

}  // namespace strova::upnp
