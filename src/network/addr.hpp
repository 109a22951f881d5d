#pragma once
// Local addresses: the LAN address that goes into the pairing QR payload, and the check of an address the
// user wants the bridge to listen on.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::network::addr {

struct InterfaceAddress {
  std::string interface;
  boost::asio::ip::address address;
  bool loopback = false;  // the interface's loopback flag
};

// The host's interface addresses (IPv4 and IPv6); none when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> list_interfaces();

// The local address the kernel would use to reach `target`: a UDP socket is connected to it, which sends
// nothing. None when there is no route or any step fails.
std::optional<boost::asio::ip::address_v4> local_address_towards(boost::asio::ip::address_v4 target,
                                                                 std::uint16_t port);

// The fallback step of detect_lan_host: the local address towards a public resolver.
using RouteProbe = std::function<std::optional<boost::asio::ip::address_v4>()>;

// Dotted IPv4 text of the address to advertise: the best private address among the non-loopback
// interfaces (192.168/16, then 10/8, then 172.16/12, then by address), else the address the route to a
// public resolver leaves from unless it is unspecified or loopback.
std::optional<std::string> detect_lan_host();
// The same with the interface list and the fallback step given.
std::optional<std::string> detect_lan_host(const std::optional<std::vector<InterfaceAddress>>& interfaces,
                                           const RouteProbe& probe);

struct BindAddressError {
  enum class Kind : std::uint8_t { not_an_ip_address, loopback };
  Kind kind;

  std::string_view display() const;  // "not an IP address", "loopback address"
  std::string_view code() const;     // "not_an_ip_address", "loopback"
};

// Trims blanks and parses an IPv4 or IPv6 address (no port, no brackets); refuses loopback addresses.
std::expected<boost::asio::ip::address, BindAddressError> validate_bind_address(std::string_view text);

}  // namespace quorva::network::addr
