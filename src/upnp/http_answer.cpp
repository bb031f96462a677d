/*
 * Assembles an HTTP answer from pieces of any size. Bytes collect in header_ until the blank line;
 * the header then fixes the framing once, and later bytes pass through pending_ into body_. Once
 * the state leaves kReading it is final and further input is ignored. A body framed by the
 * connection's close never reaches kComplete here: it stays in kReading unless it grows too large.
 */
#include "upnp/http_answer.h"

#include <algorithm>
#include <cctype>

#include "upnp/xml_node.h"

namespace strova::upnp {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// A chunk-size or trailer line longer than this is no HTTP.
constexpr size_t kChunkLineLimit = 1024;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Finds the word anywhere in the text, so a list such as "gzip, chunked" matches too.
bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (XmlNamesEqualIgnoringCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Decimal digits only, at most 18 of them; anything else is no length.
bool ReadDecimal(std::string_view text, uint64_t* value) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits. A refused text leaves
  // *value untouched.
  if (text.empty() || text.size() > 18) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

}  // namespace

HttpAnswerReader::State HttpAnswerReader::Append(std::string_view bytes) {
  if (state_ != State::kReading) return state_;
  if (!headerComplete_) {
    // The blank line may be split between two pieces, so the search steps back three characters:
    // with 100 bytes held it starts at 97 and still finds an end whose last "\n" has only now
    // arrived.
    const size_t searchFrom = header_.size() >= 3 ? header_.size() - 3 : 0;
    header_.append(bytes);
    const size_t end = header_.find(kHeaderEnd, searchFrom);
    if (end == std::string::npos) {
      if (header_.size() > limit_) state_ = State::kTooLarge;
      return state_;
    }
    // The start of the body came with the header's end; it must be copied out before the resize
    // cuts it off.
    pending_ = header_.substr(end + kHeaderEnd.size());
    header_.resize(end + kHeaderEnd.size());
    headerComplete_ = true;
    if (header_.size() > limit_) {
      state_ = State::kTooLarge;
      return state_;
    }
    ReadFraming();
  } else {
    pending_.append(bytes);
  }
  TakeBody();
  return state_;
}

// Chunked framing wins over a length, in whichever order the two headers come. The first
// Content-Length that parses is kept; one that doesn't leaves lengthSeen false, so a later one can
// still count.
void HttpAnswerReader::ReadFraming() {
  bool lengthSeen = false;
  size_t lineStart = header_.find('\n');  // after the status line
  while (lineStart != std::string::npos) {
    ++lineStart;
    const size_t lineEnd = header_.find('\n', lineStart);
    const std::string_view line = std::string_view(header_).substr(
        lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = TrimBlanks(line.substr(0, colon));
      const std::string_view value = TrimBlanks(line.substr(colon + 1));
      if (XmlNamesEqualIgnoringCase(name, "Transfer-Encoding") &&
          ContainsIgnoringCase(value, "chunked")) {
        framing_ = Framing::kChunked;
      } else if (XmlNamesEqualIgnoringCase(name, "Content-Length") && !lengthSeen) {
        lengthSeen = ReadDecimal(value, &contentLength_);
      }
    }
    // After the final newline the next line starts at the header's size, which gives an empty view
    // and no further newline, and the loop ends.
    lineStart = lineEnd;
  }
  if (framing_ != Framing::kChunked && lengthSeen) {
    framing_ = Framing::kLength;
    // Refuses early, before body bytes are gathered: with a limit of 1000 and a header of 200, a
    // length above 800 is too large. Subtracting from the limit avoids a sum that could wrap.
    if (contentLength_ > limit_ - std::min(limit_, header_.size())) state_ = State::kTooLarge;
  }
}

void HttpAnswerReader::TakeBody() {
  if (state_ != State::kReading) return;
  switch (framing_) {
    case Framing::kUntilClose:
      body_ += pending_;
      pending_.clear();
      if (Oversized()) state_ = State::kTooLarge;
      return;
    case Framing::kLength: {
      // body_ never grows past contentLength_, so this cannot go below zero. A length of 0
      // completes at once.
      const uint64_t wanted = contentLength_ - body_.size();
      body_.append(pending_, 0, static_cast<size_t>(std::min<uint64_t>(wanted, pending_.size())));
      pending_.clear();  // what follows the body is not ours
      if (body_.size() == contentLength_) state_ = State::kComplete;
      return;
    }
    case Framing::kChunked:
      TakeChunks();
      return;
  }
}

// Broken framing ends the reading as kComplete, with malformed_ telling it apart; the body taken
// so far is kept.
void HttpAnswerReader::EndMalformed() {
  malformed_ = true;
  state_ = State::kComplete;
  pending_.clear();
}

// Runs the phases size, data, data end and trailer over pending_ as far as the bytes reach. Only
// `at` moves inside the loop and pending_ is erased after it, so the views into it stay valid.
// Phase and chunkLeft_ are members, which lets the next call resume in mid-chunk.
void HttpAnswerReader::TakeChunks() {
  size_t at = 0;
  while (state_ == State::kReading) {
    const std::string_view rest = std::string_view(pending_).substr(at);
    if (chunkPhase_ == ChunkPhase::kData) {
      // With 10 bytes due and 4 present, 4 are taken, chunkLeft_ becomes 6 and the loop waits for
      // more.
      const size_t taken = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, rest.size()));
      body_.append(rest.substr(0, taken));
      at += taken;
      chunkLeft_ -= taken;
      if (Oversized()) {
        state_ = State::kTooLarge;
        break;
      }
      if (chunkLeft_ > 0) break;
      chunkPhase_ = ChunkPhase::kDataEnd;
      continue;
    }
    if (chunkPhase_ == ChunkPhase::kDataEnd) {
      // Half of the line end may be all that has arrived; judging it now would call a good chunk
      // malformed.
      if (rest.size() < 2) break;
      if (!rest.starts_with("\r\n")) {
        EndMalformed();
        return;
      }
      at += 2;
      chunkPhase_ = ChunkPhase::kSize;
      continue;
    }
    // An unfinished line may hold one byte more than the limit, since a line of 1024 characters
    // can be waiting with its "\r" but not yet its "\n".
    const size_t lineEnd = rest.find("\r\n");
    // However the bytes arrive, a line longer than the limit breaks the framing.
    if (lineEnd == std::string_view::npos ? rest.size() > kChunkLineLimit + 1
                                          : lineEnd > kChunkLineLimit) {
      EndMalformed();
      return;
    }
    // The partial line stays in pending_ and is scanned again from its start next time.
    if (lineEnd == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, lineEnd);
    at += lineEnd + 2;
    if (chunkPhase_ == ChunkPhase::kTrailer) {
      if (line.empty()) {
        state_ = State::kComplete;
        pending_.clear();
        return;
      }
      continue;
    }
    // A chunk-size line: hex digits, then perhaps ";extension" or blanks.
    uint64_t size = 0;
    size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      // Stops after the sixteenth digit, which still fits 64 bits; the check below then rejects
      // the line.
      if (++digits > 15) break;
    }
    // For "1A;x" the size is 26 and this is ";x"; for "1Ag" it is "g", which breaks the framing.
    const std::string_view after = line.substr(digits);
    if (digits == 0 || digits > 15 ||
        !(after.empty() || after[0] == ';' || after[0] == ' ' || after[0] == '\t')) {
      EndMalformed();
      return;
    }
    if (size > limit_) {
      state_ = State::kTooLarge;
      break;
    }
    chunkLeft_ = size;
    // A zero size marks the last chunk: it has no data, only trailer lines up to an empty one.
    chunkPhase_ = size == 0 ? ChunkPhase::kTrailer : ChunkPhase::kData;
  }
  pending_.erase(0, at);
}

// The header is returned as received, so a chunked answer still names that encoding although body_
// holds the joined data without size lines.
std::string HttpAnswerReader::Answer() const { return header_ + body_; }

}  // namespace strova::upnp
