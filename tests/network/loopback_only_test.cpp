// The suite's own check of where it runs: scripts/test.sh starts every pass in a network namespace where only
// loopback is up (and says so with QUORVA_TEST_LOOPBACK_ONLY), so nothing a test does can leave the machine.
// There, an address beyond loopback is unreachable at once and a public name does not resolve. Elsewhere
// (ctest by hand, or a kernel that refused the namespace) the check is skipped: trying would reach out.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool loopback_only_expected() {
  const char* flag = std::getenv("QUORVA_TEST_LOOPBACK_ONLY");
  return flag != nullptr && std::string(flag) == "1";
}

#define SKIP_UNLESS_LOOPBACK_ONLY()                                                                    \
  if (!loopback_only_expected())                                                                       \
  GTEST_SKIP() << "not in scripts/test.sh's loopback-only namespace: nothing beyond loopback is tried"

TEST(LoopbackOnly, NoInterfaceButLoopbackIsUp) {
  SKIP_UNLESS_LOOPBACK_ONLY();
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0) << std::strerror(errno);
  std::vector<std::string> others;
  bool loopback_up = false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0)
      loopback_up = true;
    else
      others.emplace_back(a->ifa_name);
  }
  ::freeifaddrs(list);
  EXPECT_TRUE(loopback_up);
  EXPECT_TRUE(others.empty()) << "up beside loopback: " << others.front();
}

// A connect is refused by the routing table itself, before any packet: no waiting on a peer that may never
// answer. The addresses are documentation ranges, routed nowhere even if the check were wrong.
TEST(LoopbackOnly, AnAddressBeyondLoopbackIsUnreachableAtOnce) {
  SKIP_UNLESS_LOOPBACK_ONLY();
  struct Case {
    int family;
    const char* address;
  };
  for (const Case& c : {Case{AF_INET, "192.0.2.1"}, Case{AF_INET6, "2001:db8::1"}}) {
    SCOPED_TRACE(c.address);
    const int fd = ::socket(c.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && errno == EAFNOSUPPORT) continue;  // a host without IPv6
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (c.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(443);
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(443);
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
      length = sizeof *v6;
    }
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length);
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENETUNREACH) << std::strerror(error);
  }
}

TEST(LoopbackOnly, APublicNameDoesNotResolve) {
  SKIP_UNLESS_LOOPBACK_ONLY();
  for (const char* name : {"huggingface.co", "civitai.com", "api.github.com"}) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(name, "443", &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    EXPECT_NE(result, 0) << name << " resolved";
  }
}

}  // namespace
