#pragma once
// The HTTP requests sent to the gateway, byte for byte as routers have always received them.
#include <cstdint>
#include <string>
#include <string_view>

namespace strova::upnp {

inline constexpr std::string_view kAddPortMappingAction = "AddPortMapping";
inline constexpr std::string_view kDeletePortMappingAction = "DeletePortMapping";
inline constexpr std::string_view kMappedProtocol = "UDP";

// "GET path HTTP/1.1" with the Host line.
std::string DescriptionRequest(std::string_view path, std::string_view host, uint16_t port);

std::string AddPortMappingArguments(uint16_t externalPort, uint16_t internalPort,
                                    std::string_view internalClient, std::string_view description);
std::string DeletePortMappingArguments(uint16_t externalPort);

// The SOAP envelope around the action and its arguments.
std::string SoapBody(std::string_view action, std::string_view serviceType,
                     std::string_view arguments);
// The POST header; its Content-Length line keeps the space before its line end.
std::string SoapHeader(std::string_view path, std::string_view host, uint16_t port,
                       std::string_view serviceType, std::string_view action, size_t bodyBytes);

// Header and body as one block.
std::string SoapRequest(std::string_view path, std::string_view host, uint16_t port,
                        std::string_view serviceType, std::string_view action,
                        std::string_view arguments);

}  // namespace strova::upnp
