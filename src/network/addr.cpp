/*
 * Finds the IPv4 address other devices on the local network can reach this host at, and checks an
 * address typed for listening. Detection copies the system's interface list, ranks the private
 * IPv4 addresses in it and falls back to asking the kernel which source address a route would use.
 * The list and the fallback are passed in as arguments, so the choice itself touches no system
 * call. Address bytes are turned from network to host order where they leave the socket
 * structures.
 */
#include "network/addr.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorva::network::addr {

namespace {

namespace ip = boost::asio::ip;

// Any routable public resolver serves: the socket is only connected, no packet leaves.
constexpr std::array<unsigned char, 4> kPublicResolver{1, 1, 1, 1};
constexpr std::uint16_t kResolverPort = 80;

// Lower is better; none for addresses that are not in a private range.
std::optional<int> private_rank(const ip::address_v4& a) {
  auto b = a.to_bytes();
  if (b[0] == 192 && b[1] == 168) return 0;
  if (b[0] == 10) return 1;
  // The /12 fixes the upper four bits of the second byte: 172.20.x.x gives 20 & 0xF0 = 16 and
  // matches, 172.32.x.x gives 32 and does not.
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return 2;
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice. A negative value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::vector<InterfaceAddress>> list_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    // getifaddrs reports interfaces without an address with a null pointer here, so this check
    // must come before the family is read.
    if (!i->ifa_addr) continue;
    InterfaceAddress entry;
    entry.interface = i->ifa_name ? i->ifa_name : "";
    entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // Copying into a local of the right type avoids reading the generic sockaddr through a
      // pointer of another type.
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      entry.address = ip::address_v4(ntohl(sin.sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6.sin6_addr.s6_addr, bytes.size());
      // The scope id tells apart equal link-local addresses on different interfaces.
      entry.address = ip::address_v6(bytes, sin6.sin6_scope_id);
    } else {
      // Other families, such as the link-layer entries Linux lists, carry no IP address.
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(head);
  return out;
}

std::optional<ip::address_v4> local_address_towards(ip::address_v4 target, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free one.
  any.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(target.to_uint());
  to.sin_port = htons(port);
  // On a datagram socket, connect only looks up the route and fixes the local address, which
  // getsockname then reads back.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  return ip::address_v4(ntohl(local.sin_addr.s_addr));
}

std::optional<std::string> detect_lan_host(const std::optional<std::vector<InterfaceAddress>>& interfaces,
                                           const RouteProbe& probe) {
  // An unreadable list ends the detection without trying the probe; an empty list does go on to
  // it.
  if (!interfaces) return std::nullopt;
  std::vector<std::pair<int, ip::address_v4>> candidates;
  for (const auto& i : *interfaces) {
    if (i.loopback || !i.address.is_v4()) continue;
    auto v4 = i.address.to_v4();
    if (auto rank = private_rank(v4)) candidates.emplace_back(*rank, v4);
  }
  if (!candidates.empty()) {
    auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second.to_uint() < b.second.to_uint();
    });
    return best->second.to_string();
  }
  if (!probe) return std::nullopt;
  auto local = probe();
  // Neither kind of address could be reached from another device.
  if (!local || local->is_unspecified() || local->is_loopback()) return std::nullopt;
  return local->to_string();
}

std::optional<std::string> detect_lan_host() {
  return detect_lan_host(list_interfaces(), [] {
    return local_address_towards(ip::address_v4(kPublicResolver), kResolverPort);
  });
}

std::string_view BindAddressError::display() const {
  switch (kind) {
    case Kind::not_an_ip_address:
      return "not an IP address";
    case Kind::loopback:
      return "loopback address";
  }
  // Reached only if kind holds a value outside the enum.
  return "not an IP address";
}

std::string_view BindAddressError::code() const {
  switch (kind) {
    case Kind::not_an_ip_address:
      return "not_an_ip_address";
    case Kind::loopback:
      return "loopback";
  }
  return "not_an_ip_address";
}

std::expected<ip::address, BindAddressError> validate_bind_address(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  boost::system::error_code ec;
  auto address = ip::make_address(text, ec);
  if (ec) return std::unexpected(BindAddressError{BindAddressError::Kind::not_an_ip_address});
  bool loopback = address.is_loopback();
  // An IPv4-mapped IPv6 loopback address listens on loopback just the same.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    loopback = ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
  if (loopback) return std::unexpected(BindAddressError{BindAddressError::Kind::loopback});
  return address;
}

}  // namespace quorva::network::addr
