#pragma once
// A reference-counted handle to one node of the forgiving XML reader's tree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strova::upnp {

// A raw section kept as written: comments, CDATA, DOCTYPE and a few others.
struct XmlClear {
  std::string openMarker;
  std::string content;
  std::string closeMarker;
};

struct XmlAttribute {
  std::string name;
  std::optional<std::string> value;  // none when written without "=value"
};

// Kinds in the order list: each entry is index * 4 + kind.
enum XmlItemKind : int32_t {
  kXmlChildItem = 0,
  kXmlAttributeItem = 1,
  kXmlTextItem = 2,
  kXmlClearItem = 3,
};

struct XmlNodeRecord {
  std::optional<std::string> name;       // none for the top level of a document
  bool declaration = false;              // opened with "<?"
  XmlNodeRecord* parent = nullptr;       // not counted as a reference
  std::vector<XmlNodeRecord*> children;  // each holds one reference of its parent
  std::vector<std::string> texts;
  std::vector<XmlClear> clears;
  std::vector<XmlAttribute> attributes;
  std::vector<int32_t> order;
  int32_t references = 0;
};

// The empty handle refers to no record; every query on it gives an empty result.
// Handles are for one thread at a time (the count is a plain integer).
class XmlNode {
 public:
  XmlNode() = default;
  // Takes one new reference on `record` (may be null).
  explicit XmlNode(XmlNodeRecord* record);
  XmlNode(const XmlNode& other);
  XmlNode(XmlNode&& other) noexcept;
  XmlNode& operator=(XmlNode other) noexcept;
  ~XmlNode();

  bool IsEmpty() const { return record_ == nullptr; }
  // Empty text for the empty node and for the nameless top level.
  std::string_view Name() const;
  bool HasName() const;
  bool IsDeclaration() const;
  XmlNode Parent() const;

  int ChildCount() const;
  int TextCount() const;
  int ClearCount() const;
  int AttributeCount() const;

  // Children whose whole name equals `name`, without regard to case.
  int CountChildren(std::string_view name) const;
  // The index-th child (from 0) whose local name (after the first ':') equals `name`,
  // without regard to case.
  XmlNode Child(std::string_view name, int index = 0) const;
  XmlNode ChildAt(int index) const;
  // The first text segment, or none.
  std::optional<std::string_view> Text() const;
  std::optional<std::string_view> TextAt(int index) const;
  const XmlClear* ClearAt(int index) const;
  const XmlAttribute* AttributeAt(int index) const;
  // The value of the first attribute of that name (case ignored); none when absent or
  // written without a value.
  std::optional<std::string_view> AttributeValue(std::string_view name) const;
  std::vector<int32_t> Order() const;

  int32_t ReferenceCount() const;
  const XmlNodeRecord* Record() const { return record_; }

 private:
  XmlNodeRecord* record_ = nullptr;
};

// Drops one reference; the last one detaches the record from its parent, drops the
// references of its children and frees it.
void ReleaseXmlRecord(XmlNodeRecord* record);

// Local names are compared on their first 1,023 characters only.
constexpr size_t kXmlLocalNameLimit = 1023;
bool XmlNamesEqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace strova::upnp
