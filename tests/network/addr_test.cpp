/*
 * Checks the choice of the address under which the host is reached on the LAN, and the check of an
 * address to bind to. detect_lan_host takes an interface list and a probe: a private address in
 * the list settles the matter, a list without one leads to a single probe call, and an unreadable
 * list ends the search. Passing both in lets the tests use made-up hosts, while two tests ask the
 * real system through local_address_towards and list_interfaces. validate_bind_address returns the
 * parsed address or a refusal with its kind.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

#include "network/addr.hpp"

namespace quorva::network::addr {
namespace {

namespace ip = boost::asio::ip;

// Every entry gets the same interface name, so these expectations rest on address and flag alone.
// make_address throws on malformed text, so a typo in a row fails the test.
InterfaceAddress iface(const std::string& address, bool loopback = false) {
  return {"eth0", ip::make_address(address), loopback};
}

// A fallback probe that must not be reached.
std::optional<ip::address_v4> unreachable_probe() {
  // Records a failure without ending the test, so the caller still prints which address list led
  // here.
  ADD_FAILURE() << "the resolver probe ran although a private address was there";
  return std::nullopt;
}

TEST(DetectLanHost, PicksThePrivateRangeFirstThenTheLowestAddress) {
  struct Case {
    std::vector<std::string> addresses;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"10.0.0.5", "192.168.1.20"}, "192.168.1.20"},
      {{"10.0.0.9", "10.0.0.5"}, "10.0.0.5"},
      {{"172.31.255.1", "10.255.0.1"}, "10.255.0.1"},
      {{"172.31.255.1", "172.32.0.1"}, "172.31.255.1"},
      {{"172.16.0.1", "172.20.0.1"}, "172.16.0.1"},
      // numeric order, not text order
      {{"192.168.10.1", "192.168.9.1"}, "192.168.9.1"},
      {{"192.168.1.200", "192.168.1.30"}, "192.168.1.30"},
      // IPv6 and other ranges are skipped, not fatal
      {{"fe80::1", "203.0.113.7", "169.254.3.4", "0.0.0.0", "10.1.2.3"}, "10.1.2.3"},
  };
  for (const auto& c : cases) {
    std::vector<InterfaceAddress> list;
    for (const auto& a : c.addresses) list.push_back(iface(a));
    EXPECT_EQ(detect_lan_host(list, unreachable_probe), c.expected) << ::testing::PrintToString(c.addresses);
  }
}

TEST(DetectLanHost, IgnoresLoopbackInterfacesEvenWithPrivateAddresses) {
  std::vector<InterfaceAddress> list{iface("192.168.5.5", true), iface("10.0.0.7")};
  EXPECT_EQ(detect_lan_host(list, unreachable_probe), "10.0.0.7");
}

TEST(DetectLanHost, FallsBackToTheRouteTowardsTheResolver) {
  struct Case {
    std::optional<std::string> probe;
    std::optional<std::string> expected;
  };
  // The probe's answer need not be private: apart from unspecified and loopback addresses, it is
  // passed on as it is.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},             // no route
      {"0.0.0.0", std::nullopt},                // unspecified
      {"127.0.0.1", std::nullopt},              // loopback
      {"127.3.4.5", std::nullopt},              // anywhere in 127/8
      {"203.0.113.7", "203.0.113.7"},           // a public address the route leaves from
      {"100.64.0.9", "100.64.0.9"},
  };
  // Only a public address on the host: no candidate, so the probe decides.
  std::vector<InterfaceAddress> list{iface("203.0.113.7"), iface("127.0.0.1", true)};
  for (const auto& c : cases) {
    // Reset for each row, so the check below demands exactly one probe call per detection, even
    // when its answer is refused.
    int calls = 0;
    auto probe = [&]() -> std::optional<ip::address_v4> {
      ++calls;
      if (!c.probe) return std::nullopt;
      return ip::make_address_v4(*c.probe);
    };
    EXPECT_EQ(detect_lan_host(list, probe), c.expected) << c.probe.value_or("<none>");
    EXPECT_EQ(calls, 1);
  }
}

TEST(DetectLanHost, UnreadableInterfaceListGivesNone) {
  int calls = 0;
  auto probe = [&]() -> std::optional<ip::address_v4> {
    ++calls;
    // Offers a perfectly usable address, so a fallback to the probe would show in the result as
    // well as in the counter.
    return ip::make_address_v4("192.168.1.2");
  };
  // nullopt means the list could not be read, unlike an empty list, which does go on to the probe.
  EXPECT_EQ(detect_lan_host(std::nullopt, probe), std::nullopt);
  EXPECT_EQ(calls, 0);
}

TEST(DetectLanHost, RouteProbeReadsTheSocketsLocalAddress) {
  // Loopback only: the route to 127.0.0.1 leaves from 127.0.0.1, which detect_lan_host then refuses.
  auto local = local_address_towards(ip::make_address_v4("127.0.0.1"), 80);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->is_loopback());
  auto probe = [] { return local_address_towards(ip::make_address_v4("127.0.0.1"), 80); };
  EXPECT_EQ(detect_lan_host(std::vector<InterfaceAddress>{}, probe), std::nullopt);
}

TEST(ListInterfaces, ReportsLoopbackWithItsFlag) {
  auto list = list_interfaces();
  ASSERT_TRUE(list.has_value());
  bool found = false;
  for (const auto& i : *list)
    if (i.address == ip::make_address("127.0.0.1")) {
      found = true;
      EXPECT_TRUE(i.loopback) << i.interface;
    }
  EXPECT_TRUE(found);
}

TEST(ValidateBindAddress, AcceptsAndRefusesAsExpected) {
  using Kind = BindAddressError::Kind;
  struct Case {
    std::string text;
    std::optional<std::string> address;  // the parsed address, or
    // Read only when address is empty; the default lets accepted rows leave it out.
    Kind refusal = Kind::not_an_ip_address;
  };
  const std::vector<Case> cases{
      {"192.168.1.20", "192.168.1.20"},
      {"  192.168.1.20\t\n", "192.168.1.20"},
      {"fe80::1", "fe80::1"},
      {"2001:db8::5", "2001:db8::5"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"127.0.0.2", std::nullopt, Kind::loopback},
      {"127.0.0.1", std::nullopt, Kind::loopback},
      {"::1", std::nullopt, Kind::loopback},
      {" ::1 ", std::nullopt, Kind::loopback},
      {"::ffff:127.0.0.1", std::nullopt, Kind::loopback},
      {"192.168.1.20:11436", std::nullopt, Kind::not_an_ip_address},
      {"[::1]", std::nullopt, Kind::not_an_ip_address},
      {"[fe80::1]", std::nullopt, Kind::not_an_ip_address},
      {"localhost", std::nullopt, Kind::not_an_ip_address},
      {"192.168.1", std::nullopt, Kind::not_an_ip_address},
      {"256.1.1.1", std::nullopt, Kind::not_an_ip_address},
      {"", std::nullopt, Kind::not_an_ip_address},
      {"   ", std::nullopt, Kind::not_an_ip_address},
      {"192.168.1.20 x", std::nullopt, Kind::not_an_ip_address},
  };
  for (const auto& c : cases) {
    auto r = validate_bind_address(c.text);
    if (c.address) {
      // Must be fatal, since the next line dereferences r; a failure here also skips the remaining
      // rows.
      ASSERT_TRUE(r.has_value()) << '"' << c.text << "\" refused: " << r.error().display();
      // Compares parsed addresses, not their spelling.
      EXPECT_EQ(*r, ip::make_address(*c.address)) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << '"' << c.text << "\" accepted";
      EXPECT_EQ(r.error().kind, c.refusal) << '"' << c.text << '"';
    }
  }
}

TEST(ValidateBindAddress, RefusalsHaveTheirTexts) {
  // error() is read without checking for a value first, so the inputs in this test must remain
  // ones that are refused.
  EXPECT_EQ(validate_bind_address("x").error().code(), "not_an_ip_address");
  EXPECT_EQ(validate_bind_address("x").error().display(), "not an IP address");
  EXPECT_EQ(validate_bind_address("127.0.0.9").error().code(), "loopback");
  EXPECT_EQ(validate_bind_address("127.0.0.9").error().display(), "loopback address");
}

}  // namespace
}  // namespace quorva::network::addr
