/*
 * Builds the request texts by plain concatenation, without state or input and output. For an
 * action, the argument block goes into the SOAP body, the body's size goes into the header, and
 * the two are joined. The description fetch needs only a GET header.
 */
#include "upnp/port_map_requests.h"

namespace strova::upnp {

std::string DescriptionRequest(std::string_view path, std::string_view host, uint16_t port) {
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: ";
  request += host;
  request += ':' + std::to_string(port) + "\r\n\r\n";
  return request;
}

// An empty remote host means any host, and a lease duration of 0 asks for a permanent mapping.
std::string AddPortMappingArguments(uint16_t externalPort, uint16_t internalPort,
                                    std::string_view internalClient, std::string_view description) {
  std::string arguments = "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>";
  arguments += std::to_string(externalPort);
  arguments += "</NewExternalPort>\r\n<NewProtocol>";
  arguments += kMappedProtocol;
  arguments += "</NewProtocol>\r\n<NewInternalPort>";
  arguments += std::to_string(internalPort);
  arguments += "</NewInternalPort>\r\n<NewInternalClient>";
  arguments += internalClient;
  arguments += "</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n<NewPortMappingDescription>";
  arguments += description;
  arguments += "</NewPortMappingDescription>\r\n<NewLeaseDuration>0</NewLeaseDuration>\r\n";
  return arguments;
}

// Remote host, external port and protocol together identify a mapping, so they must be written the
// same way as when it was added.
std::string DeletePortMappingArguments(uint16_t externalPort) {
  std::string arguments = "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>";
  arguments += std::to_string(externalPort);
  arguments += "</NewExternalPort>\r\n<NewProtocol>";
  arguments += kMappedProtocol;
  arguments += "</NewProtocol>\r\n";
  return arguments;
}

// The action names both the opening and the closing element, and the service type is the namespace
// bound to their "u" prefix.
std::string SoapBody(std::string_view action, std::string_view serviceType,
                     std::string_view arguments) {
  std::string body =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n<u:";
  body += action;
  body += " xmlns:u=\"";
  body += serviceType;
  body += "\">\r\n";
  body += arguments;
  body += "</u:";
  body += action;
  // The blank line at the end belongs to the body and is counted in its length.
  body += ">\r\n</s:Body>\r\n</s:Envelope>\r\n\r\n";
  return body;
}

// bodyBytes must be the exact size of the body that follows: if too large, the gateway waits for
// bytes that never come; if too small, the body is cut.
std::string SoapHeader(std::string_view path, std::string_view host, uint16_t port,
                       std::string_view serviceType, std::string_view action, size_t bodyBytes) {
  std::string header = "POST ";
  header += path;
  header += " HTTP/1.1\r\nHOST: ";
  header += host;
  header += ':' + std::to_string(port) + "\r\nSOAPACTION:\"";
  header += serviceType;
  header += '#';
  header += action;
  header += "\"\r\nCONTENT-TYPE:text/xml; charset=\"utf-8\"\r\nContent-Length: ";
  header += std::to_string(bodyBytes);
  header += " \r\n\r\n";
  return header;
}

std::string SoapRequest(std::string_view path, std::string_view host, uint16_t port,
                        std::string_view serviceType, std::string_view action,
                        std::string_view arguments) {
  // The body is built first because the header states its size.
  const std::string body = SoapBody(action, serviceType, arguments);
  return SoapHeader(path, host, port, serviceType, action, body.size()) + body;
}

}  // namespace strova::upnp
