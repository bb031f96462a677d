/*
 * Implements the handle through which the tree is read and the reference counting that keeps its
 * records alive. An XmlNode on a record holds one reference, given up through ReleaseXmlRecord; a
 * parent's child list holds one more per child, while the pointer back to the parent is not
 * counted. A handle to a child therefore keeps that child and its list of children, but not its
 * parent. Queries on an empty handle or with an index out of range give empty results.
 */
#include "upnp/xml_node.h"

#include <algorithm>
#include <cctype>

namespace strova::upnp {
namespace {

// The parent must not be null. Both the child list and the order list change, because order
// entries hold child indexes: with child 1 gone, its entry 4 is erased and child 2's entry 8
// becomes 4.
void DetachFromParent(XmlNodeRecord* record) {
  XmlNodeRecord* parent = record->parent;
  record->parent = nullptr;
  auto& siblings = parent->children;
  const auto found = std::find(siblings.begin(), siblings.end(), record);
  if (found == siblings.end()) return;
  const int32_t index = static_cast<int32_t>(found - siblings.begin());
  siblings.erase(found);
  // Later children move down by one, so their order entries do too.
  auto& order = parent->order;
  order.erase(std::remove(order.begin(), order.end(), index * 4 + kXmlChildItem), order.end());
  for (int32_t& entry : order) {
    if (entry % 4 == kXmlChildItem && entry / 4 > index) entry -= 4;
  }
}

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name.substr(0, kXmlLocalNameLimit);
}

}  // namespace

bool XmlNamesEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void ReleaseXmlRecord(XmlNodeRecord* record) {
  if (record == nullptr || --record->references > 0) return;
  if (record->parent != nullptr) DetachFromParent(record);
  // Iterative teardown: a child that loses its last reference here skips the detach
  // (its parent is going anyway); one that survives forgets its parent.
  std::vector<XmlNodeRecord*> doomed{record};
  // A list of pending records replaces recursion, so a deep tree does not use up the call stack.
  while (!doomed.empty()) {
    XmlNodeRecord* node = doomed.back();
    doomed.pop_back();
    for (XmlNodeRecord* child : node->children) {
      // Cleared for a child that a handle still holds: it would otherwise point to the freed
      // parent, and Parent() on it is now empty.
      child->parent = nullptr;
      if (--child->references == 0) doomed.push_back(child);
    }
    delete node;
  }
}

XmlNode::XmlNode(XmlNodeRecord* record) : record_(record) {
  if (record_ != nullptr) ++record_->references;
}

XmlNode::XmlNode(const XmlNode& other) : XmlNode(other.record_) {}

XmlNode::XmlNode(XmlNode&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }

// The by-value parameter already holds its own reference; after the swap its destructor releases
// the record this handle had. Assigning a handle to itself thus does not drop the count to zero.
XmlNode& XmlNode::operator=(XmlNode other) noexcept {
  std::swap(record_, other.record_);
  return *this;
}

XmlNode::~XmlNode() { ReleaseXmlRecord(record_); }

// The view points into the record and ends with it, so the record must stay referenced while the
// view is used.
std::string_view XmlNode::Name() const {
  if (record_ == nullptr || !record_->name) return {};
  return *record_->name;
}

bool XmlNode::HasName() const { return record_ != nullptr && record_->name.has_value(); }

bool XmlNode::IsDeclaration() const { return record_ != nullptr && record_->declaration; }

XmlNode XmlNode::Parent() const { return XmlNode(record_ == nullptr ? nullptr : record_->parent); }

int XmlNode::ChildCount() const {
  return record_ == nullptr ? 0 : static_cast<int>(record_->children.size());
}

int XmlNode::TextCount() const {
  return record_ == nullptr ? 0 : static_cast<int>(record_->texts.size());
}

int XmlNode::ClearCount() const {
  return record_ == nullptr ? 0 : static_cast<int>(record_->clears.size());
}

int XmlNode::AttributeCount() const {
  return record_ == nullptr ? 0 : static_cast<int>(record_->attributes.size());
}

// Compares the whole name, prefix included, where Child() compares the local name: a child named
// "u:service" is counted under that name but found by Child("service").
int XmlNode::CountChildren(std::string_view name) const {
  if (record_ == nullptr) return 0;
  int count = 0;
  for (const XmlNodeRecord* child : record_->children) {
    if (child->name && XmlNamesEqualIgnoringCase(*child->name, name)) ++count;
  }
  return count;
}

XmlNode XmlNode::Child(std::string_view name, int index) const {
  if (record_ == nullptr || index < 0) return {};
  for (XmlNodeRecord* child : record_->children) {
    if (!child->name || !XmlNamesEqualIgnoringCase(LocalName(*child->name), name)) continue;
    // index counts down on matches only, so 0 picks the first.
    if (index-- == 0) return XmlNode(child);
  }
  return {};
}

XmlNode XmlNode::ChildAt(int index) const {
  if (record_ == nullptr || index < 0 || index >= ChildCount()) return {};
  return XmlNode(record_->children[static_cast<size_t>(index)]);
}

std::optional<std::string_view> XmlNode::Text() const { return TextAt(0); }

std::optional<std::string_view> XmlNode::TextAt(int index) const {
  if (record_ == nullptr || index < 0 || index >= TextCount()) return std::nullopt;
  return std::string_view(record_->texts[static_cast<size_t>(index)]);
}

const XmlClear* XmlNode::ClearAt(int index) const {
  if (record_ == nullptr || index < 0 || index >= ClearCount()) return nullptr;
  return &record_->clears[static_cast<size_t>(index)];
}

const XmlAttribute* XmlNode::AttributeAt(int index) const {
  if (record_ == nullptr || index < 0 || index >= AttributeCount()) return nullptr;
  return &record_->attributes[static_cast<size_t>(index)];
}

std::optional<std::string_view> XmlNode::AttributeValue(std::string_view name) const {
  if (record_ == nullptr) return std::nullopt;
  for (const XmlAttribute& attribute : record_->attributes) {
    if (XmlNamesEqualIgnoringCase(attribute.name, name)) {
      // The first match settles it: a later attribute of the same name is not consulted even when
      // this one has no value.
      if (!attribute.value) return std::nullopt;
      return std::string_view(*attribute.value);
    }
  }
  return std::nullopt;
}

std::vector<int32_t> XmlNode::Order() const {
  return record_ == nullptr ? std::vector<int32_t>{} : record_->order;
}

int32_t XmlNode::ReferenceCount() const { return record_ == nullptr ? 0 : record_->references; }

}  // namespace strova::upnp
