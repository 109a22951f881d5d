// The adapter against a real avahi-daemon in a private network namespace (see support/mdns_namespace.hpp);
// the record is read back with avahi-browse inside that namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/lan.hpp"
#include "network/net_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/mdns_namespace.hpp"
#include "support/temp_home.hpp"

namespace quorva::network::lan {
namespace {

using quorva::testing::BrowsedService;
using quorva::testing::LogCapture;
using quorva::testing::MdnsNamespace;
using quorva::testing::run_coro;
using quorva::testing::ScopedEnv;
using namespace std::chrono_literals;

const std::string kName = "quorva-desktop-0a1b2c3d4e5f";
const std::string kKey = "q1Yl3O0i3mH1QxIhS6c1d0l0QWx2Hq2v9bJw8n3d0lA=";
const std::string kOtherKey = "ZmFrZS1rZXktZm9yLXRoZS1zZWNvbmQtc3RhcnQhIT0=";
constexpr std::uint16_t kPort = 45678;

class LanAvahi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves both optionals empty, but GoogleTest then doesn't run the test body, so
    // the tests may use ns_ without checking it.
    if (auto why = MdnsNamespace::unavailable_reason()) GTEST_SKIP() << *why;
    ns_.emplace();
    // Set before a test body builds its LanAdapter, so the adapter talks to the bus inside the
    // namespace and not to the host's own.
    bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", ns_->bus_address());
  }

  // The flags make avahi-browse resolve each service (-r), print lines fit for parsing (-p) and
  // exit once it has listed what it knows (-t). A non-zero exit is recorded as a failure, yet
  // whatever was printed is still parsed and returned.
  std::vector<BrowsedService> browse() {
    auto r = ns_->run({"avahi-browse", "-rpt", "_quorva-bridge._tcp"});
    EXPECT_EQ(r.status, 0) << r.err;
    return quorva::testing::parse_avahi_browse(r.out);
  }

  // Browses until `done` holds for what is present (the daemon needs a moment to probe and announce, and
  // to drop a withdrawn record from its cache); returns the last listing.
  std::vector<BrowsedService> browse_until(const std::function<bool(const std::vector<BrowsedService>&)>& done,
                                           std::chrono::seconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = browse();
      // The deadline is looked at only after a browse, so there is at least one listing. On a
      // timeout the last listing comes back even though `done` doesn't hold, which is why callers
      // check the result again.
      if (done(found) || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(200ms);
    }
  }

  // One service can be listed several times, once per interface and IP protocol, so this returns a
  // list and the tests allow more than one match.
  static std::vector<BrowsedService> named(const std::vector<BrowsedService>& all, const std::string& name) {
    std::vector<BrowsedService> out;
    for (const auto& s : all)
      if (s.name == name) out.push_back(s);
    return out;
  }

  // start() that must succeed; the failure shows Avahi's text and the daemon's output.
  void start_ok(LanAdapter& lan, const std::string& key) {
    auto r = run_coro(lan.start(key));
    // A failed ASSERT only leaves this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to end the test as well.
    ASSERT_TRUE(r.has_value()) << r.error().text << "\n" << ns_->avahi_log();
  }

  // Used on both sides of a TXT comparison, so the order of the entries doesn't matter but a
  // missing or extra one still fails.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::optional<MdnsNamespace> ns_;
  // Declared after ns_ and so destroyed before it: the override of the bus address ends while the
  // namespace still exists.
  std::optional<ScopedEnv> bus_;
};

TEST_F(LanAvahi, PublishesPortAndTxtThenWithdrawsOnStop) {
  LogCapture logs;
  LanAdapter lan(kName, kPort);
  ASSERT_NO_FATAL_FAILURE(start_ok(lan, kKey));
  EXPECT_EQ(lan.registered_name(), kName);

  auto found = browse_until([](const auto& all) { return !named(all, kName).empty(); });
  auto mine = named(found, kName);
  ASSERT_FALSE(mine.empty()) << ns_->avahi_log();
  for (const auto& s : mine) {
    EXPECT_EQ(s.type, "_quorva-bridge._tcp");
    EXPECT_EQ(s.domain, "local");
    EXPECT_EQ(s.port, kPort);
    // Avahi's own host name, so a phone can resolve it.
    EXPECT_EQ(s.host, "quorva-test.local");
    EXPECT_EQ(sorted(s.txt), sorted({"noise=" + kKey, "v=1"}));
  }

  auto registered = logs.with_message("mDNS service registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].target, "quorva_desktop_lib::network::lan");
  EXPECT_EQ(registered[0].level, log::Level::info);
  EXPECT_EQ(LogCapture::field(registered[0], "service"), "_quorva-bridge._tcp.local.");
  EXPECT_EQ(LogCapture::field(registered[0], "port"), std::to_string(kPort));

  run_coro(lan.stop());
  EXPECT_EQ(lan.registered_name(), "");
  // registered_name() is empty as soon as stop() finishes, but the record may linger in the
  // daemon's cache, so its absence has to be waited for.
  found = browse_until([](const auto& all) { return named(all, kName).empty(); });
  EXPECT_TRUE(named(found, kName).empty()) << "still advertised after stop";

  // A second stop must do nothing: the count of "unregistered" lines stays at one.
  run_coro(lan.stop());
  EXPECT_EQ(logs.count("mDNS service unregistered"), 1u);
}

TEST_F(LanAvahi, StartAgainReplacesTheRecord) {
  LanAdapter lan(kName, kPort);
  ASSERT_NO_FATAL_FAILURE(start_ok(lan, kKey));
  // Waits until the first record is visible, so that the second start replaces a published record
  // and not one still being announced.
  browse_until([](const auto& all) { return !named(all, kName).empty(); });

  ASSERT_NO_FATAL_FAILURE(start_ok(lan, kOtherKey));
  // The old record went first, so the name is free: no collision, no second record.
  EXPECT_EQ(lan.registered_name(), kName);
  auto found = browse_until([](const auto& all) {
    auto mine = named(all, kName);
    // all_of holds for an empty range, so without the check for an empty list the wait would end
    // in the gap between the old record and the new one.
    return !mine.empty() && std::all_of(mine.begin(), mine.end(), [](const auto& s) {
      return std::find(s.txt.begin(), s.txt.end(), "noise=" + kOtherKey) != s.txt.end();
    });
  });
  auto mine = named(found, kName);
  ASSERT_FALSE(mine.empty());
  for (const auto& s : mine) EXPECT_EQ(sorted(s.txt), sorted({"noise=" + kOtherKey, "v=1"}));
  // Looks at the whole listing, not just `mine`, to catch a leftover under an alternative name
  // such as kName + " #2".
  for (const auto& s : found) EXPECT_EQ(s.name, kName);
  run_coro(lan.stop());
}

TEST_F(LanAvahi, NameCollisionTakesAvahisAlternativeName) {
  LogCapture logs;
  LanAdapter first(kName, kPort);
  // The next port, 45679, lets the checks below tell which adapter each record belongs to.
  LanAdapter second(kName, kPort + 1);
  ASSERT_NO_FATAL_FAILURE(start_ok(first, kKey));
  ASSERT_NO_FATAL_FAILURE(start_ok(second, kOtherKey));
  EXPECT_EQ(first.registered_name(), kName);
  EXPECT_EQ(second.registered_name(), kName + " #2");
  EXPECT_TRUE(logs.has("mDNS service name collision"));

  auto found = browse_until([](const auto& all) {
    // Both names must be present before the wait ends, since the two records may show up at
    // different times.
    return !named(all, kName).empty() && !named(all, kName + " #2").empty();
  });
  auto renamed = named(found, kName + " #2");
  ASSERT_FALSE(renamed.empty());
  EXPECT_EQ(renamed[0].port, kPort + 1);
  EXPECT_EQ(sorted(renamed[0].txt), sorted({"noise=" + kOtherKey, "v=1"}));
  ASSERT_FALSE(named(found, kName).empty());
  EXPECT_EQ(named(found, kName)[0].port, kPort);

  run_coro(second.stop());
  run_coro(first.stop());
  found = browse_until([](const auto& all) { return all.empty(); });
  EXPECT_TRUE(found.empty());
}

TEST_F(LanAvahi, CollisionsBeyondTheLimitFail) {
  LanAdapter first(kName, kPort);
  LanAdapter::Options options;
  // With no collisions allowed, the first one already makes start() fail, where the test above got
  // the name with " #2" added.
  options.max_collisions = 0;
  LanAdapter second(kName, kPort + 1, options);
  ASSERT_NO_FATAL_FAILURE(start_ok(first, kKey));
  auto r = run_coro(second.start(kKey));
  ASSERT_FALSE(r.has_value());
  // A name conflict is reported as `failed`; `unavailable` is the kind for a daemon that can't be
  // reached, as in the last test of this fixture.
  EXPECT_EQ(r.error().kind, LanError::Kind::failed);
  EXPECT_NE(r.error().text.find(kName), std::string::npos) << r.error().text;
  EXPECT_EQ(second.registered_name(), "");
  // Stopping an adapter whose start failed has to be harmless, and it comes before the adapter
  // that holds the name is stopped.
  run_coro(second.stop());
  run_coro(first.stop());
}

TEST_F(LanAvahi, ComesBackAfterTheDaemonRestarts) {
  LogCapture logs;
  LanAdapter lan(kName, kPort);
  ASSERT_NO_FATAL_FAILURE(start_ok(lan, kKey));
  ASSERT_FALSE(named(browse_until([](const auto& all) { return !named(all, kName).empty(); }), kName).empty());

  // The adapter isn't called between here and the listing below, so a record served by the new
  // daemon shows that the adapter registered again by itself.
  ns_->stop_avahi();
  ns_->start_avahi();
  auto found = browse_until([](const auto& all) { return !named(all, kName).empty(); }, 20s);
  auto mine = named(found, kName);
  ASSERT_FALSE(mine.empty()) << ns_->avahi_log();
  EXPECT_EQ(mine[0].port, kPort);
  EXPECT_EQ(sorted(mine[0].txt), sorted({"noise=" + kKey, "v=1"}));
  EXPECT_TRUE(logs.has("mDNS daemon disconnected"));

  run_coro(lan.stop());
  found = browse_until([](const auto& all) { return named(all, kName).empty(); });
  EXPECT_TRUE(named(found, kName).empty());
}

TEST_F(LanAvahi, StopWhileTheDaemonIsGoneDoesNotHang) {
  LanAdapter lan(kName, kPort);
  ASSERT_NO_FATAL_FAILURE(start_ok(lan, kKey));
  ns_->stop_avahi();
  auto begun = std::chrono::steady_clock::now();
  run_coro(lan.stop());
  // The bound covers only stop(), timed on the steady clock so that a change of the wall clock
  // can't upset it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  // A later start without a daemon is reported, not hung.
  auto r = run_coro(lan.start(kKey));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LanError::Kind::unavailable);
}

}  // namespace
}  // namespace quorva::network::lan
