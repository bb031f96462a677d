/*
 * Turns the five predefined entities into their characters in one pass from left to right.
 * DecodeXmlEntities copies the text between ampersands unchanged and looks up what follows each
 * ampersand in kEntities; a miss goes to ReportUnknownEntity and the ampersand stays in the
 * result.
 */
#include "upnp/xml_entities.h"

#include <algorithm>
#include <cctype>

namespace strova::upnp {
namespace {

struct Entity {
  std::string_view name;  // with its ';'
  char replacement;
};

// The semicolon is part of the match, so "&lt" without one counts as unknown.
constexpr Entity kEntities[] = {
    {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'},
};
constexpr size_t kReportedNameLimit = 10;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

void ReportUnknownEntity(std::string_view afterAmpersand, std::FILE* messages) {
  if (messages == nullptr) return;
  std::string_view name = afterAmpersand.substr(0, kReportedNameLimit);
  // Without a semicolon in the first ten bytes, find gives npos and all of them are shown.
  name = name.substr(0, name.find(';'));
  // Printable ASCII as it is; anything else (and the backslash) as \xNN.
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(kHex[byte >> 4]);
      shown.push_back(kHex[byte & 15]);
    }
  }
  std::fprintf(messages, "unknown escape character: '&%s'\n", shown.c_str());
}

}  // namespace

std::string DecodeXmlEntities(std::string_view text, std::FILE* messages) {
  std::string decoded;
  // One reservation is enough, since decoding never makes the text longer.
  decoded.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t ampersand = text.find('&', i);
    if (ampersand == std::string_view::npos) {
      decoded.append(text.substr(i));
      break;
    }
    decoded.append(text.substr(i, ampersand - i));
    const std::string_view rest = text.substr(ampersand + 1);
    const auto known =
        std::find_if(std::begin(kEntities), std::end(kEntities),
                     [&](const Entity& e) { return StartsWithIgnoringCase(rest, e.name); });
    if (known != std::end(kEntities)) {
      decoded.push_back(known->replacement);
      // Reading goes on after the entity, so its replacement is not decoded again: "&amp;lt;"
      // becomes "&lt;" and stays so.
      i = ampersand + 1 + known->name.size();
    } else {
      ReportUnknownEntity(rest, messages);
      decoded.push_back('&');  // kept as written
      // Only the ampersand is passed over; the name after it is copied by the next round.
      i = ampersand + 1;
    }
  }
  return decoded;
}

}  // namespace strova::upnp
