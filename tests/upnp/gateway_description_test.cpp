/*
 * Passes whole HTTP responses to WalkGatewayDescription, together with the location they came
 * from, and checks the control URL and service type it returns, or that it returns nothing.
 * Description builds small documents from a few variable parts for the first two tests, and the
 * last test walks documents made by TestGateway. A failed walk is an empty result, so the tests
 * assert on that before they read a field.
 */
#include "upnp/gateway_description.h"

#include <gtest/gtest.h>

#include <string>

#include "upnp_gateway/test_gateway.h"

namespace strova::upnp {
namespace {

using test_support::ControlUrlForm;
using test_support::GatewayBehaviour;
using test_support::GatewayDevice;
using test_support::TestGateway;

// The walk takes a response rather than bare XML, so this goes in front of every document.
const std::string kHttpHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";

// A small description with the parts each test changes.
std::string Description(
    const std::string& urlBase, const std::string& serviceType, const std::string& controlUrl,
    const std::string& gatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1") {
  // Two decoys test the path: a printer device stands before the gateway, and an Ethernet link
  // service with its own control URL stands before the wanted one. The wanted service lies three
  // devices deep, under the gateway, WANDevice and WANConnectionDevice.
  return kHttpHeader +
         "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlBase +
         "<device><deviceType>urn:schemas-upnp-org:device:Printer:1</deviceType></device>"
         "<device><deviceType>" +
         gatewayType +
         "</deviceType><deviceList>"
         "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList>"
         "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANEthernetLinkConfig:1"
         "</serviceType><controlURL>/ctl/Eth</controlURL></service>"
         "<service><serviceType>" +
         serviceType + "</serviceType><controlURL>" + controlUrl +
         "</controlURL></service></serviceList></device></deviceList></device></deviceList>"
         "</device></root>";
}

const char kIp[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kPpp[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The location is cut where its path begins, and the port stays in the result even though 80 is
// the HTTP default.
TEST(GatewayDescription, RelativeControlUrlWithoutUrlBaseJoinsTheLocationsHost) {
  const auto service =
      WalkGatewayDescription(Description("", kIp, "/ctl/IPConn"), "http://192.168.0.1:80/desc.xml");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->controlUrl, "http://192.168.0.1:80/ctl/IPConn");
  EXPECT_EQ(service->baseUrl, "http://192.168.0.1:80");
  EXPECT_EQ(service->serviceType, kIp);
}

// controlUrl and serviceType are compared only when found is true, so failing rows leave them
// empty.
struct WalkCase {
  const char* name;
  std::string description;
  std::string location;
  bool found;
  std::string controlUrl;
  std::string serviceType;
};

// A URLBase ending in a slash and "ctl/IP" join with a single slash. An empty URLBase counts as
// none, so the location's host is used. An absolute control URL is kept as written, whatever the
// case of its scheme, whereas service types must match to the letter. Element names match without
// their prefix. A location with no path after the host fails even with a good document.
TEST(GatewayDescription, WalkTable) {
  const std::string location = "http://192.168.0.1:5000/rootDesc.xml";
  const WalkCase cases[] = {
      {"URLBase wins", Description("<URLBase>http://10.1.1.1:49152/</URLBase>", kIp, "ctl/IP"),
       location, true, "http://10.1.1.1:49152/ctl/IP", kIp},
      {"empty URLBase", Description("<URLBase></URLBase>", kIp, "/c"), location, true,
       "http://192.168.0.1:5000/c", kIp},
      {"absolute control URL", Description("", kIp, "http://10.0.0.3:1/c"), location, true,
       "http://10.0.0.3:1/c", kIp},
      {"upper-case control URL", Description("", kIp, "HTTP://10.0.0.3:1/c"), location, true,
       "HTTP://10.0.0.3:1/c", kIp},
      {"PPP only", Description("", kPpp, "/ppp"), location, true, "http://192.168.0.1:5000/ppp",
       kPpp},
      {"version 2 service", Description("", "urn:schemas-upnp-org:service:WANIPConnection:2", "/c"),
       location, false, "", ""},
      {"version 2 gateway",
       Description("", kIp, "/c", "urn:schemas-upnp-org:device:InternetGatewayDevice:2"), location,
       false, "", ""},
      {"type compared exactly",
       Description("", "URN:schemas-upnp-org:service:WANIPConnection:1", "/c"), location, false, "",
       ""},
      {"empty control URL", Description("", kIp, ""), location, false, "", ""},
      {"no root", kHttpHeader + "<other/>", location, false, "", ""},
      {"broken XML", Description("", kIp, "/c") + "</nothing>", location, false, "", ""},
      {"location without a path", Description("", kIp, "/c"), "http://192.168.0.1:5000", false, "",
       ""},
      {"prefixed names",
       kHttpHeader +
           "<root><d:device><d:deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
           "</d:deviceType><d:deviceList><d:device><d:deviceType>urn:schemas-upnp-org:device:"
           "WANDevice:1</d:deviceType><d:deviceList><d:device><d:deviceType>urn:schemas-upnp-org:"
           "device:WANConnectionDevice:1</d:deviceType><d:serviceList><d:service><d:serviceType>" +
           kIp +
           "</d:serviceType><d:controlURL>/p</d:controlURL></d:service></d:serviceList>"
           "</d:device></d:deviceList></d:device></d:deviceList></d:device></root>",
       location, true, "http://192.168.0.1:5000/p", kIp},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = WalkGatewayDescription(c.description, c.location);
    // This is an ASSERT because the result is dereferenced below. A mismatch ends the whole test,
    // so later rows are not run.
    ASSERT_EQ(service.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(service->controlUrl, c.controlUrl);
    EXPECT_EQ(service->serviceType, c.serviceType);
  }
}

// The documents come from a configured behaviour instead of text written here. In each row, pretty
// both selects the layout and turns on the layout checks.
TEST(GatewayDescription, TheTestGatewaysDescriptionsWalkAsRoutersDo) {
  struct Variant {
    GatewayDevice device;
    bool pretty;
    bool found;
  };
  for (const Variant v : {Variant{GatewayDevice::kIpConnection, false, true},
                          Variant{GatewayDevice::kIpConnection, true, true},
                          Variant{GatewayDevice::kPppConnectionOnly, true, true},
                          Variant{GatewayDevice::kVersion2Only, false, false}}) {
    GatewayBehaviour behaviour;
    behaviour.device = v.device;
    behaviour.prettyPrinted = v.pretty;
    behaviour.controlUrl = ControlUrlForm::kRelativeWithoutSlash;
    const TestGateway gateway(behaviour);
    const std::string xml = gateway.DescriptionXml();
    // Makes sure the pretty form really has line breaks inside element text. The walk must then
    // ignore white space around a value, or the types would not match.
    if (v.pretty) {
      EXPECT_NE(xml.find("<deviceType>\r\n    "), std::string::npos);
      EXPECT_NE(xml.find("InternetGatewayDevice:1\r\n  "), std::string::npos);
    }
    const auto service = WalkGatewayDescription(kHttpHeader + xml, "http://127.0.0.1:80/d.xml");
    ASSERT_EQ(service.has_value(), v.found);
    if (!v.found) continue;
    EXPECT_EQ(service->serviceType, gateway.ServiceType());
    EXPECT_EQ(service->controlUrl, "http://127.0.0.1:80" + gateway.ControlPath());
  }
}

}  // namespace
}  // namespace strova::upnp
