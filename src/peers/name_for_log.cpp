/*
 * Quotes a name whose bytes all lie from '!' to '~' and reduces anything else to its length: "a b"
 * becomes "(3 bytes, not shown)".
 */
#include "peers/name_for_log.h"

#include <algorithm>

namespace strova::peers {

std::string NameForLog(std::string_view name) {
  const bool plausible = !name.empty() && std::all_of(name.begin(), name.end(),
                                                      [](char c) { return c > ' ' && c <= '~'; });
  if (plausible) return "'" + std::string(name) + "'";
  return "(" + std::to_string(name.size()) + (name.size() == 1 ? " byte" : " bytes") +
         ", not shown)";
}

}  // namespace strova::peers
