#pragma once
// A small, forgiving DOM reader for gateway descriptions: text outside elements, misnested
// and missing end tags are accepted; comments, CDATA and a few raw sections are kept as
// clear entries.
#include <cstdio>

#include "upnp/xml_node.h"

namespace strova::upnp {

enum XmlError : int {
  kXmlNoError = 0,
  kXmlEndTagClosedSeveral = 1,  // tolerated
  kXmlNoNameAfterOpen = 4,
  kXmlMalformedEndTag = 5,
  kXmlUnmatched = 7,  // an end tag nobody opened, or a clear section left open
  kXmlTokenOutOfPlace = 8,
  kXmlTooDeep = 9,
};

constexpr int kXmlDefaultDepthLimit = 64;

struct XmlParseOptions {
  // Where unknown entities are reported; null reports nothing.
  std::FILE* messages = stdout;
  // Elements nested deeper than this reject the document (they come from the network).
  int depthLimit = kXmlDefaultDepthLimit;
};

struct XmlContent {
  XmlNode topLevel;  // nameless; holds the whole document
  int error = kXmlNoError;
};

// Parses `text` (NUL-terminated) as the content of a new top-level node.
XmlContent ParseXmlContent(const char* text, const XmlParseOptions& options = {});

// The first top-level element named "root" (case ignored), also searched inside
// declarations, or the empty node; empty as well for any error but 1.
XmlNode ParseXmlDocument(const char* text, const XmlParseOptions& options = {});

bool IsFatalXmlError(int error);

}  // namespace strova::upnp
