#pragma once
// Names that came from the wire, as a log line may show them. A name that is not plausible
// (empty, a blank, a control or non-ASCII byte) may be a password typed into the wrong field
// or a config line written as "NAME PASSWORD": only its length is shown.
#include <string>
#include <string_view>

namespace strova::peers {

// "'admin'" for a plausible name; "(14 bytes, not shown)" otherwise.
std::string NameForLog(std::string_view name);

}  // namespace strova::peers
