#pragma once
// The five predefined XML entities, decoded in attribute values and in element texts.
#include <cstdio>
#include <string>
#include <string_view>

namespace strova::upnp {

// Replaces "&lt;", "&gt;", "&amp;", "&apos;" and "&quot;" (names in any case). Any other
// entity is kept as written and reported on `messages` (null: not reported) with the
// message "unknown escape character: '&NAME'", its name escaped: it comes from the network.
std::string DecodeXmlEntities(std::string_view text, std::FILE* messages);

}  // namespace strova::upnp
