/*
 * Parses forgiving XML into a tree of XmlNodeRecord. Parser::Next cuts the text into tokens;
 * ParseContent handles what stands inside a node, ParseChild creates a child, and ParseStartTag
 * reads its attributes and then calls ParseContent for its inside, so nesting follows the call
 * stack. These methods share the read position, the error code, the open text run and a pending
 * end tag. ParseXmlContent returns the tree with its error code; ParseXmlDocument returns the root
 * element when there was no fatal error.
 */
#include "upnp/xml_reader.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "upnp/xml_entities.h"

namespace strova::upnp {
namespace {

constexpr size_t kItemGrowth = 50;
constexpr size_t kOrderGrowth = 150;

struct ClearSection {
  std::string_view open;   // matched without regard to case
  std::string_view close;  // searched exactly
};

// Next tries these before the plain "<" tokens; otherwise a comment would be read as the opening
// of a tag.
constexpr ClearSection kClearSections[] = {
    {"<![CDATA[", "]]>"}, {"<PRE>", "</PRE>"}, {"<Script>", "</Script>"},
    {"<!--", "-->"},      {"<!DOCTYPE", ">"},
};

enum class TokenKind {
  kEnd,
  kClear,
  kQuoted,
  kShortClose,
  kEndTagOpen,
  kDeclarationOpen,
  kTagOpen,
  kEquals,
  kTagClose,
  kText,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  size_t start = 0;  // the token as written
  size_t end = 0;
  size_t innerStart = 0;  // quoted text without its quotes
  size_t innerEnd = 0;
  int clearSection = -1;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return XmlNamesEqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Grows a full vector by a fixed step: the first item reserves room for 50, or 150 in the order
// list. ShrinkToSize asks for the spare room back once a node is finished.
template <typename T>
void Append(std::vector<T>& items, T item, size_t growth) {
  if (items.size() == items.capacity()) items.reserve(items.capacity() + growth);
  items.push_back(std::move(item));
}

// Must run before the item itself is appended, since the list's size is then the new item's index.
// The third text of a node has index 2 and gives the entry 2 * 4 + 2 = 10.
void AddOrder(XmlNodeRecord* node, size_t index, XmlItemKind kind) {
  Append(node->order, static_cast<int32_t>(index * 4 + kind), kOrderGrowth);
}

void AddText(XmlNodeRecord* node, std::string text) {
  AddOrder(node, node->texts.size(), kXmlTextItem);
  Append(node->texts, std::move(text), kItemGrowth);
}

void AddAttribute(XmlNodeRecord* node, std::string name, std::optional<std::string> value) {
  AddOrder(node, node->attributes.size(), kXmlAttributeItem);
  Append(node->attributes, XmlAttribute{std::move(name), std::move(value)}, kItemGrowth);
}

void AddClear(XmlNodeRecord* node, XmlClear clear) {
  AddOrder(node, node->clears.size(), kXmlClearItem);
  Append(node->clears, std::move(clear), kItemGrowth);
}

void AddChild(XmlNodeRecord* node, XmlNodeRecord* child) {
  AddOrder(node, node->children.size(), kXmlChildItem);
  Append(node->children, child, kItemGrowth);
}

void ShrinkToSize(XmlNodeRecord* node) {
  node->children.shrink_to_fit();
  node->texts.shrink_to_fit();
  node->clears.shrink_to_fit();
  node->attributes.shrink_to_fit();
  node->order.shrink_to_fit();
}

// Serves for one Parse call, as the position and the error are not reset. The text and the options
// are not copied and must outlive it.
class Parser {
 public:
  Parser(std::string_view text, const XmlParseOptions& options) : text_(text), options_(options) {}

  int Parse(XmlNodeRecord* topLevel) {
    ParseContent(topLevel);
    ShrinkToSize(topLevel);
    return error_;
  }

 private:
  bool Failed() const { return IsFatalXmlError(error_); }

  // Skips blanks, then returns the next token and moves pos_ past it. At the end of the text it
  // returns kEnd, and does so again on each further call. For a clear section only the opening
  // marker is consumed.
  Token Next() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    Token token;
    token.start = pos_;
    if (pos_ >= text_.size()) {
      token.end = pos_;
      return token;
    }
    const std::string_view rest = text_.substr(pos_);
    for (size_t i = 0; i < std::size(kClearSections); ++i) {
      if (StartsWithIgnoringCase(rest, kClearSections[i].open)) {
        token.kind = TokenKind::kClear;
        token.clearSection = static_cast<int>(i);
        pos_ += kClearSections[i].open.size();
        token.end = pos_;
        return token;
      }
    }
    const char c = rest[0];
    if (c == '"' || c == '\'') {
      const size_t stop = rest.find_first_of(c == '"' ? "\"<" : "'<", 1);
      if (stop != std::string_view::npos && rest[stop] == c) {
        token.kind = TokenKind::kQuoted;
        token.innerStart = pos_ + 1;
        token.innerEnd = pos_ + stop;
        pos_ += stop + 1;
        token.end = pos_;
        return token;
      }
      // No closing quote before "<" or the end: ordinary text that starts with a quote.
    } else if (rest.starts_with("/>")) {
      return Fixed(token, TokenKind::kShortClose, 2);
    } else if (rest.starts_with("</")) {
      return Fixed(token, TokenKind::kEndTagOpen, 2);
    } else if (rest.starts_with("<?")) {
      return Fixed(token, TokenKind::kDeclarationOpen, 2);
    } else if (c == '<') {
      return Fixed(token, TokenKind::kTagOpen, 1);
    } else if (c == '=') {
      return Fixed(token, TokenKind::kEquals, 1);
    } else if (c == '>') {
      return Fixed(token, TokenKind::kTagClose, 1);
    }
    // The first byte is taken whatever it is, so the reader moves forward. A slash ends the word
    // only when ">" follows: "a/b" is one token, while "a/>" stops after "a".
    size_t end = pos_ + 1;
    while (end < text_.size()) {
      const char d = text_[end];
      if (IsBlank(d) || d == '<' || d == '=' || d == '>') break;
      if (d == '/' && end + 1 < text_.size() && text_[end + 1] == '>') break;
      ++end;
    }
    token.kind = TokenKind::kText;
    pos_ = end;
    token.end = end;
    return token;
  }

  Token Fixed(Token token, TokenKind kind, size_t length) {
    token.kind = kind;
    pos_ += length;
    token.end = pos_;
    return token;
  }

  TokenKind PeekKind() {
    const size_t saved = pos_;
    const TokenKind kind = Next().kind;
    pos_ = saved;
    return kind;
  }

  std::string Span(size_t start, size_t end) const {
    return std::string(text_.substr(start, end - start));
  }

  // In a declaration, the "?" of "?>" may cling to the last name or value.
  void DropDeclarationMark(const XmlNodeRecord* node, std::string* word) {
    if (node->declaration && !word->empty() && word->back() == '?' &&
        PeekKind() == TokenKind::kTagClose) {
      word->pop_back();
    }
  }

  // Reads attributes until the tag ends, and at ">" goes on into the node's content before
  // returning. This holds for declarations too, so the elements after an XML declaration become
  // its children.
  void ParseStartTag(XmlNodeRecord* node) {
    while (true) {
      const Token token = Next();
      switch (token.kind) {
        case TokenKind::kText: {
          std::string name = Span(token.start, token.end);
          DropDeclarationMark(node, &name);
          if (name.empty()) continue;  // the lone "?" before ">"
          if (PeekKind() != TokenKind::kEquals) {
            AddAttribute(node, std::move(name), std::nullopt);
            continue;
          }
          Next();
          const Token value = Next();
          std::string written;
          if (value.kind == TokenKind::kText) {
            written = Span(value.start, value.end);
          } else if (value.kind == TokenKind::kQuoted) {
            written = Span(value.innerStart, value.innerEnd);
          } else {
            error_ = kXmlTokenOutOfPlace;
            return;
          }
          DropDeclarationMark(node, &written);
          AddAttribute(node, std::move(name), DecodeXmlEntities(written, options_.messages));
          continue;
        }
        case TokenKind::kTagClose:
          ParseContent(node);
          return;
        case TokenKind::kShortClose:
        case TokenKind::kEnd:
          return;
        default:
          error_ = kXmlTokenOutOfPlace;
          return;
      }
    }
  }

  // Ends the open text run, if there is one, and stores it as one text segment. Decoding is asked
  // for at an end tag; a run stopped by a child, a clear section or the end of the text is kept as
  // written.
  void FlushText(XmlNodeRecord* node, bool decode) {
    if (!textRunOpen_) return;
    textRunOpen_ = false;
    std::string_view run = text_.substr(textStart_, textEnd_ - textStart_);
    while (!run.empty() && IsBlank(run.back())) run.remove_suffix(1);
    AddText(node, decode ? DecodeXmlEntities(run, options_.messages) : std::string(run));
  }

  // The run is a span of the source, so blanks between its tokens stay as written, while blanks
  // before the first token are left out.
  void ExtendText(const Token& token) {
    if (!textRunOpen_) {
      textRunOpen_ = true;
      textStart_ = token.start;
    }
    textEnd_ = token.end;
  }

  void ParseChild(XmlNodeRecord* node, bool declaration) {
    const Token nameToken = Next();
    if (nameToken.kind != TokenKind::kText) {
      error_ = kXmlNoNameAfterOpen;
      return;
    }
    // Tested before the record is created, so there is nothing to free. With a limit of 2, depth_
    // is 0 and 1 for the first two levels and a third is refused.
    if (depth_ >= options_.depthLimit) {
      error_ = kXmlTooDeep;
      return;
    }
    auto* child = new XmlNodeRecord;
    // Set before the name is trimmed, as DropDeclarationMark reads it.
    child->declaration = declaration;
    child->parent = node;
    child->references = 1;  // held by the parent
    std::string name = Span(nameToken.start, nameToken.end);
    DropDeclarationMark(child, &name);
    child->name = std::move(name);
    // Linked before its content is read, so that after an error the partial child is still freed
    // with the tree.
    AddChild(node, child);
    ++depth_;
    ParseStartTag(child);
    --depth_;
    ShrinkToSize(child);
  }

  // True when the end tag that ended a child also ends `node`.
  bool EndedByPendingTag(XmlNodeRecord* node) {
    // With c inside b inside a, an end tag for a met in c is left pending: b does not match and
    // ends, a matches, clears it and ends. At the nameless top level nothing is left to match,
    // which is a fatal error.
    if (!pendingEndTag_) return false;
    if (!node->name) {
      error_ = kXmlUnmatched;
    } else if (XmlNamesEqualIgnoringCase(*node->name, *pendingEndTag_)) {
      pendingEndTag_.reset();
    }
    return true;
  }

  void ParseContent(XmlNodeRecord* node) {
    textRunOpen_ = false;
    while (!Failed()) {
      const Token token = Next();
      switch (token.kind) {
        case TokenKind::kText:
        case TokenKind::kQuoted:
        case TokenKind::kEquals:
        case TokenKind::kTagClose:  // "WAN > LAN" is text
          ExtendText(token);
          break;
        case TokenKind::kTagOpen:
        case TokenKind::kDeclarationOpen:
          // The run must be stored first, since the child's content uses the same run members.
          FlushText(node, false);
          ParseChild(node, token.kind == TokenKind::kDeclarationOpen);
          textRunOpen_ = false;
          if (Failed() || EndedByPendingTag(node)) return;
          break;
        case TokenKind::kClear: {
          FlushText(node, false);
          const ClearSection& section = kClearSections[token.clearSection];
          const size_t close = text_.find(section.close, pos_);
          if (close == std::string_view::npos) {
            error_ = kXmlUnmatched;
            return;
          }
          AddClear(node, XmlClear{Span(token.start, token.end), Span(pos_, close),
                                  std::string(section.close)});
          pos_ = close + section.close.size();
          break;
        }
        case TokenKind::kEndTagOpen: {
          FlushText(node, true);
          const Token name = Next();
          if (name.kind != TokenKind::kText || Next().kind != TokenKind::kTagClose) {
            error_ = kXmlMalformedEndTag;
            return;
          }
          const std::string_view written = text_.substr(name.start, name.end - name.start);
          if (node->name && XmlNamesEqualIgnoringCase(*node->name, written)) return;
          if (!node->name) {
            error_ = kXmlUnmatched;
            return;
          }
          // Ends this element too; an enclosing one may still match it.
          pendingEndTag_ = std::string(written);
          // Not fatal: reading goes on, and the code tells the caller that an end tag closed more
          // than one element.
          if (error_ == kXmlNoError) error_ = kXmlEndTagClosedSeveral;
          return;
        }
        case TokenKind::kShortClose:
          error_ = kXmlTokenOutOfPlace;
          return;
        case TokenKind::kEnd:
          // pos_ stays at the end, so each enclosing node also reads kEnd and closes without an
          // error.
          FlushText(node, false);
          return;
      }
    }
  }

  std::string_view text_;
  const XmlParseOptions& options_;
  size_t pos_ = 0;
  int error_ = kXmlNoError;
  std::optional<std::string> pendingEndTag_;
  int depth_ = 0;
  bool textRunOpen_ = false;
  size_t textStart_ = 0;
  size_t textEnd_ = 0;
};

// Takes the first match in document order and descends into declarations, because the elements
// that follow one are its children.
XmlNode FindRoot(const XmlNode& node) {
  for (int i = 0; i < node.ChildCount(); ++i) {
    XmlNode child = node.ChildAt(i);
    if (XmlNamesEqualIgnoringCase(child.Name(), "root")) return child;
    if (child.IsDeclaration()) {
      XmlNode inside = FindRoot(child);
      if (!inside.IsEmpty()) return inside;
    }
  }
  return {};
}

}  // namespace

bool IsFatalXmlError(int error) { return error != kXmlNoError && error != kXmlEndTagClosedSeveral; }

// On a fatal error the content still holds the part of the tree read so far. Null text is read as
// empty text.
XmlContent ParseXmlContent(const char* text, const XmlParseOptions& options) {
  XmlContent content;
  content.topLevel = XmlNode(new XmlNodeRecord);
  // The handle took the only reference; the record is ours to fill.
  auto* record = const_cast<XmlNodeRecord*>(content.topLevel.Record());
  Parser parser(text == nullptr ? std::string_view() : std::string_view(text, std::strlen(text)),
                options);
  content.error = parser.Parse(record);
  return content;
}

// The result holds its own reference, so the root outlives the top level, which is released on
// return; its Parent() is then empty. An empty handle means a fatal error or no root.
XmlNode ParseXmlDocument(const char* text, const XmlParseOptions& options) {
  const XmlContent content = ParseXmlContent(text, options);
  if (IsFatalXmlError(content.error)) return {};
  return FindRoot(content.topLevel);
}

}  // namespace strova::upnp
