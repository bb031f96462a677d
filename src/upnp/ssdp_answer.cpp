/*
 * Picks the description URL out of a gateway's reply to an SSDP search. LocationFromSsdpAnswer
 * cuts the reply at its first NUL, requires the success text and asks LocationHeader for the
 * header's value. A header that is present decides the outcome alone; the search for a bare URL
 * runs when there is no such header. The URL is checked here for its scheme and length, not for
 * its host or path.
 */
#include "upnp/ssdp_answer.h"

#include "upnp/url_parts.h"
#include "upnp/xml_node.h"

namespace strova::upnp {
namespace {

constexpr std::string_view kScheme = "http://";

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of the first LOCATION header up to its carriage return, when there is such a
// header; an empty optional inside means the header has no carriage return.
std::optional<std::optional<std::string_view>> LocationHeader(std::string_view text) {
  size_t lineStart = text.find('\n');  // the status line is no header
  while (lineStart != std::string_view::npos) {
    ++lineStart;
    const size_t lineEnd = text.find('\n', lineStart);
    const std::string_view line =
        text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        XmlNamesEqualIgnoringCase(TrimBlanks(line.substr(0, colon)), "LOCATION")) {
      const std::string_view rest = line.substr(colon + 1);
      const size_t carriageReturn = rest.find('\r');
      // The outer optional is set and the inner one empty, so the caller refuses the answer; a
      // plain nullopt here would read as "no header" and start the fallback search.
      if (carriageReturn == std::string_view::npos) return std::optional<std::string_view>();
      return std::optional<std::string_view>(TrimBlanks(rest.substr(0, carriageReturn)));
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LocationFromSsdpAnswer(std::string_view answer) {
  // Without a NUL, find gives npos and substr keeps the whole answer.
  const std::string_view text = answer.substr(0, answer.find('\0'));
  if (text.find("200 OK") == std::string_view::npos) return std::nullopt;
  std::string_view location;
  if (const auto header = LocationHeader(text)) {
    if (!*header || !(*header)->starts_with(kScheme)) return std::nullopt;
    location = **header;
  } else {
    const size_t start = text.find(kScheme);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t end = text.find('\r', start);
    if (end == std::string_view::npos) return std::nullopt;
    location = text.substr(start, end - start);
  }
  // A URL of exactly 2,048 bytes still passes, the same limit SplitUrl applies.
  if (location.size() > kUrlLengthLimit) return std::nullopt;
  return std::string(location);
}

}  // namespace strova::upnp
