// The XML reader on any text: the tree it builds must hold together, every lookup must stay
// inside it, and releasing it in any order must free it (ASan checks).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "upnp/gateway_description.h"
#include "upnp/xml_reader.h"

namespace {

using strova::upnp::XmlNode;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckTree(const XmlNode& node, int depth) {
  Check(depth <= strova::upnp::kXmlDefaultDepthLimit + 1);
  const auto* record = node.Record();
  // Every item appears in the order list exactly once.
  std::vector<int> seen[4] = {
      std::vector<int>(record->children.size()), std::vector<int>(record->attributes.size()),
      std::vector<int>(record->texts.size()), std::vector<int>(record->clears.size())};
  for (const int32_t entry : record->order) {
    const int kind = entry % 4;
    const size_t index = static_cast<size_t>(entry / 4);
    Check(entry >= 0 && index < seen[kind].size());
    ++seen[kind][index];
  }
  for (const auto& counts : seen) {
    for (const int count : counts) Check(count == 1);
  }
  for (int i = 0; i < node.ChildCount(); ++i) {
    const XmlNode child = node.ChildAt(i);
    Check(child.Record()->parent == record);
    Check(child.HasName());
    Check(node.Child(std::string(child.Name())).IsEmpty() == false ||
          child.Name().find(':') != std::string_view::npos ||
          child.Name().size() > strova::upnp::kXmlLocalNameLimit);
    Check(node.CountChildren(child.Name()) >= 1);
    CheckTree(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  strova::upnp::XmlParseOptions quiet;
  quiet.messages = nullptr;
  XmlNode keptChild;
  {
    const strova::upnp::XmlContent content = strova::upnp::ParseXmlContent(text.c_str(), quiet);
    Check(!content.topLevel.HasName());
    CheckTree(content.topLevel, 0);
    // Hold a deep node past the release of its document.
    XmlNode node = content.topLevel;
    while (node.ChildCount() > 0) node = node.ChildAt(node.ChildCount() - 1);
    keptChild = node;
  }
  if (keptChild.HasName()) Check(keptChild.Parent().IsEmpty());
  const XmlNode root = strova::upnp::ParseXmlDocument(text.c_str(), quiet);
  if (!root.IsEmpty()) {
    Check(root.Name().size() == 4);
    Check(root.ReferenceCount() == 1);
  }
  const auto service =
      strova::upnp::WalkGatewayDescription(text, "http://192.168.0.1:5000/rootDesc.xml", nullptr);
  if (service) Check(!service->controlUrl.empty() && !service->serviceType.empty());
  return 0;
}
