#pragma once
// Socket set-up the run time's defaults do not cover: the IPv6 wildcard listener (IPv6 only, so it can sit
// beside the IPv4 one on the same port), TCP keep-alive on accepted connections, and room in the process's
// descriptor limit for the pending connections.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

namespace quorva::network::bridge::transport::socket_opts {

inline constexpr int kListenBacklog = 1024;

// "[::]:port" with IPV6_V6ONLY and SO_REUSEADDR, listening. The failing step's error otherwise (the socket is
// closed).
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_ipv6_listener(
    const boost::asio::any_io_executor& executor, std::uint16_t port);

// SO_KEEPALIVE on, then the idle time and probe interval; failures are logged, never returned.
void apply_tcp_keepalive(boost::asio::ip::tcp::socket& stream,
                         std::chrono::seconds idle = std::chrono::seconds(30),
                         std::chrono::seconds interval = std::chrono::seconds(10));

// Descriptors the rest of the program keeps beside the bridge's pending connections (the soft limit most
// desktops start a program with).
inline constexpr std::size_t kDescriptorsBesideTheBridge = 1024;

// Raises the soft limit on open descriptors towards `wanted` (never past the hard limit, never lowering
// it); the soft limit in force afterwards.
std::size_t raise_descriptor_limit(std::size_t wanted);

}  // namespace quorva::network::bridge::transport::socket_opts
