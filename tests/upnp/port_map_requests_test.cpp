/*
 * Fixes the exact text of the requests sent to a gateway: the GET for the description and the SOAP
 * posts that add and delete a port mapping. An arguments function makes the inner elements,
 * SoapBody wraps them in the envelope, and SoapHeader needs the size of that finished body.
 * SoapRequest does the wrapping itself and returns header and body in one string.
 */
#include "upnp/port_map_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace strova::upnp {
namespace {

const char kIpService[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

TEST(PortMapRequests, DescriptionRequest) {
  EXPECT_EQ(DescriptionRequest("/dyndev/uuid", "192.168.0.1", 81),
            "GET /dyndev/uuid HTTP/1.1\r\nHost: 192.168.0.1:81\r\n\r\n");
}

TEST(PortMapRequests, AddPortMappingByteForByte) {
  // The order is external port, internal port, client, description; in the XML the protocol stands
  // between the two ports.
  const std::string arguments = AddPortMappingArguments(5191, 5191, "192.168.1.20", "dvrclient20");
  EXPECT_EQ(arguments,
            "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>5191</NewExternalPort>\r\n"
            "<NewProtocol>UDP</NewProtocol>\r\n<NewInternalPort>5191</NewInternalPort>\r\n"
            "<NewInternalClient>192.168.1.20</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
            "<NewPortMappingDescription>dvrclient20</NewPortMappingDescription>\r\n"
            "<NewLeaseDuration>0</NewLeaseDuration>\r\n");
  const std::string body =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
      "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n" +
      arguments + "</u:AddPortMapping>\r\n</s:Body>\r\n</s:Envelope>\r\n\r\n";
  EXPECT_EQ(SoapBody(kAddPortMappingAction, kIpService, arguments), body);
  // The service type appears twice in a request, as the namespace in the body and before the # in
  // SOAPACTION, and both have to be the discovered one.
  const std::string header =
      "POST /ctl/IPConn HTTP/1.1\r\nHOST: 192.168.1.1:5000\r\n"
      "SOAPACTION:\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
      "CONTENT-TYPE:text/xml; charset=\"utf-8\"\r\nContent-Length: " +
      std::to_string(body.size()) + " \r\n\r\n";
  EXPECT_EQ(
      SoapRequest("/ctl/IPConn", "192.168.1.1", 5000, kIpService, kAddPortMappingAction, arguments),
      header + body);
  // A fixed number guards against a change made to the expected text and the code alike, which the
  // comparisons above would let through.
  EXPECT_EQ(body.size(), 598u);  // the final blank line counts
}

TEST(PortMapRequests, DeletePortMappingByteForByte) {
  // 65535 is the highest port, which a signed 16-bit conversion would turn into -1.
  const std::string arguments = DeletePortMappingArguments(65535);
  EXPECT_EQ(arguments,
            "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>65535</NewExternalPort>\r\n"
            "<NewProtocol>UDP</NewProtocol>\r\n");
  const char ppp[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const std::string body = SoapBody(kDeletePortMappingAction, ppp, arguments);
  // Port 80 is written out in HOST although it is the HTTP default.
  EXPECT_EQ(SoapHeader("/x", "10.0.0.1", 80, ppp, kDeletePortMappingAction, body.size()),
            "POST /x HTTP/1.1\r\nHOST: 10.0.0.1:80\r\n"
            "SOAPACTION:\"urn:schemas-upnp-org:service:WANPPPConnection:1#DeletePortMapping\"\r\n"
            "CONTENT-TYPE:text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                std::to_string(body.size()) + " \r\n\r\n");
}

}  // namespace
}  // namespace strova::upnp
