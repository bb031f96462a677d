/*
 * Parses a device description and narrows it down level by level, gateway, WAN device, connection
 * device and service, then returns owned copies of the service type and URLs. The base URL is
 * settled first, because a relative control URL is joined to it at the end. The levels in between
 * are not checked one by one: the walk relies on a child of an empty node being empty too, so a
 * missing level shows up as an empty service.
 */
#include "upnp/gateway_description.h"

#include "upnp/url_parts.h"
#include "upnp/xml_reader.h"

namespace strova::upnp {
namespace {

constexpr std::string_view kGatewayDevice = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr std::string_view kWanDevice = "urn:schemas-upnp-org:device:WANDevice:1";
constexpr std::string_view kWanConnectionDevice =
    "urn:schemas-upnp-org:device:WANConnectionDevice:1";
constexpr std::string_view kIpConnection = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kPppConnection = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Routers pretty-print their descriptions; the reader keeps no white space around a text,
// and none is wanted here either.
std::optional<std::string_view> TrimmedText(const XmlNode& node) {
  auto text = node.Text();
  if (!text) return std::nullopt;
  while (!text->empty() &&
         std::string_view(" \t\r\n").find(text->front()) != std::string_view::npos) {
    text->remove_prefix(1);
  }
  while (!text->empty() &&
         std::string_view(" \t\r\n").find(text->back()) != std::string_view::npos) {
    text->remove_suffix(1);
  }
  return text;
}

// A node without text matches nothing, not even an empty wanted string.
bool TextIs(const XmlNode& node, std::string_view wanted) {
  const auto text = TrimmedText(node);
  return text && *text == wanted;
}

// Tries the "device" children in order. The empty node that follows the last one ends the loop and
// is itself the "not found" result.
XmlNode DeviceOfType(const XmlNode& list, std::string_view deviceType) {
  for (int i = 0;; ++i) {
    XmlNode device = list.Child("device", i);
    if (device.IsEmpty() || TextIs(device.Child("deviceType"), deviceType)) return device;
  }
}

}  // namespace

std::optional<GatewayService> WalkGatewayDescription(const std::string& description,
                                                     std::string_view locationUrl,
                                                     std::FILE* messages) {
  XmlParseOptions options;
  options.messages = messages;
  const XmlNode root = ParseXmlDocument(description.c_str(), options);
  if (root.IsEmpty()) return std::nullopt;

  GatewayService found;
  const auto urlBase = TrimmedText(root.Child("URLBase"));
  if (urlBase && !urlBase->empty()) {
    found.baseUrl = std::string(*urlBase);
  } else {
    // The location's scheme and host: up to the first '/' after "http://".
    const size_t slash = locationUrl.size() > 7 ? locationUrl.find('/', 7) : std::string_view::npos;
    // The search starts at 7 to step over the two slashes of the scheme. With host:80/d.xml behind
    // it the slash is at 14, so the first 14 characters are kept. A location with no slash after
    // the host gives no base, and the walk fails.
    if (slash == std::string_view::npos) return std::nullopt;
    found.baseUrl = std::string(locationUrl.substr(0, slash));
  }

  const XmlNode gateway = DeviceOfType(root, kGatewayDevice);
  const XmlNode wan = DeviceOfType(gateway.Child("deviceList"), kWanDevice);
  const XmlNode connection = DeviceOfType(wan.Child("deviceList"), kWanConnectionDevice);
  const XmlNode services = connection.Child("serviceList");
  XmlNode service;
  for (int i = 0;; ++i) {
    service = services.Child("service", i);
    // Reached when the services run out, and also when a device above was not found.
    if (service.IsEmpty()) return std::nullopt;
    const XmlNode type = service.Child("serviceType");
    // Neither type is preferred: whichever comes first in the list wins.
    if (TextIs(type, kIpConnection) || TextIs(type, kPppConnection)) {
      // TextIs has just matched, so the text is there to dereference.
      found.serviceType = std::string(*TrimmedText(type));
      break;
    }
  }
  const auto control = TrimmedText(service.Child("controlURL"));
  if (!control) return std::nullopt;
  if (control->find("http://") != std::string_view::npos ||
      control->find("HTTP://") != std::string_view::npos) {
    found.controlUrl = std::string(*control);
  } else {
    found.controlUrl = JoinUrl(found.baseUrl, *control);
  }
  return found;
}

}  // namespace strova::upnp
