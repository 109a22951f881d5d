/*
 * Prepares sockets for the bridge through three functions that share no state. The IPv6 listener
 * comes back either ready to accept or as the first error met. Keep-alive tuning and the
 * descriptor limit are best effort instead: a failure there never reaches the caller as an error,
 * which goes on with the system's values or a smaller limit.
 */
#include "network/bridge/transport/socket_opts.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "diagnostics/log.hpp"

namespace quorva::network::bridge::transport::socket_opts {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::network::bridge::transport::socket_opts";

}  // namespace

std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_ipv6_listener(
    const boost::asio::any_io_executor& executor, std::uint16_t port) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint where(boost::asio::ip::address_v6::any(), port);
  // Each step runs only while the ones before it succeeded; the acceptor closes its socket when it goes.
  acceptor.open(tcp::v6(), ec);
  // IPV6_V6ONLY has to be set between open and bind; the kernel refuses to change it once the
  // socket is bound.
  if (!ec) acceptor.set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) return acceptor;
  return std::unexpected(ec);
}

void apply_tcp_keepalive(boost::asio::ip::tcp::socket& stream, std::chrono::seconds idle,
                         std::chrono::seconds interval) {
  boost::system::error_code ec;
  stream.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (ec) {
    log::warn(kTarget, "bridge: SO_KEEPALIVE enable failed", {{"error", ec.message()}});
    return;
  }
  const int fd = stream.native_handle();
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count());
  // A failed idle setting skips the interval, and keep-alive stays on with the system's timing for
  // what was not set. errno is read before anything else can overwrite it.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) {
    const boost::system::error_code err(errno, boost::system::system_category());
    log::warn(kTarget, "bridge: TCP keepalive tuning failed", {{"error", err.message()}});
  }
}

std::size_t raise_descriptor_limit(std::size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  // With a hard limit of 4096, a wish for 5000 becomes 4096. A soft limit of 1024 is then raised
  // to 4096, while one already at 4096 is returned untouched.
  const rlim_t target = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(wanted));
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= target) return files.rlim_cur;
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    log::warn(kTarget, "bridge: could not raise the open-file limit", {{"from", before}, {"to", target}});
    return before;
  }
  log::debug(kTarget, "bridge: open-file limit raised", {{"from", before}, {"to", target}});
  return target;
}

}  // namespace quorva::network::bridge::transport::socket_opts
