#pragma once

namespace strova::upnp {

// True for exactly four dot-separated parts of one to three decimal digits, none of two or
// three digits starting with 0, none above 255, and nothing after the fourth part.
bool IsDottedQuad(const char* text);

}  // namespace strova::upnp
