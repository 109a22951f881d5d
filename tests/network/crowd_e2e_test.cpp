// A paired phone among a crowd at the bridge port: half-finished handshakes from 1, 20, 200 and 1,000
// addresses of 127/8, held (opened once) and then reopened at once whenever the desktop closes or refuses
// one (tests/support/crowd_flood), under the production table of pending connections. During each the
// phone reconnects, from the address it paired from (which the desktop knows by now) and from addresses it
// never used (where it is a stranger like the crowd), has a request answered every time, and chats; during
// the 200-address churn a new phone pairs with the QR code from an address of its own. The per-connection log
// lines stay at a few a second with the rest counted, and the desktop's descriptors and memory return to
// where they were.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/engine/status.hpp"
#include "network/bridge/transport/line_throttle.hpp"
#include "network/bridge_harness.hpp"
#include "support/crowd_flood.hpp"
#include "support/engine_boot.hpp"
#include "support/junk_flood.hpp"
#include "support/llama_standin.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::TestPhone;
using Clock = std::chrono::steady_clock;

constexpr int kReconnects = 4;  // per flood: every other one from an address the phone never used
constexpr int kTokens = 40;
constexpr std::uint64_t kChurnMeanwhile = 3000;  // connections of the crowd closed while a phone is midway

// The lines a stranger causes once per connection (or per address), which the desktop keeps to a few a second.
constexpr const char* kPerConnectionLines[] = {
    "bridge connection accepted",
    "bridge connection ended",
    "bridge: handshake rejected — source ip is in cooldown",
    "bridge: handshake not completed within the deadline; dropping connection",
    "bridge: handshake rate limit tripped for source ip",
    "no PSK candidate matched the inbound handshake",
};

network::Endpoints crowd_endpoints() {
  auto e = testing::short_endpoints();  // production caps and table; a 5 s handshake deadline
  e.pending_report_interval = 200ms;
  return e;
}

struct Crowded : ::testing::Test {
  testing::ScopedEnv clock{"QUORVA_STANDIN_TOKEN_CLOCK", "1"};
  std::unique_ptr<BridgeHarness> h;
  TestPhone paired;
  testing::LogCapture logs;
  Clock::time_point started = Clock::now();
  std::size_t fds_before = 0, rss_before = 0;
  int fresh_addresses = 0;
  int base = 20;

  void SetUp() override {
    // The crowd's sockets and the desktop's ends of them are in this one process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 16384u) << "too few descriptors for a crowd of 1,000 addresses";

    h = std::make_unique<BridgeHarness>(crowd_endpoints(), network::bridge::transport::Dispatcher{},
                                        testing::engine_boot_on_free_port(15s));
    testing::private_llama_standin(h->home.app_data() / "llama");
    const auto models = h->home.app_data() / "models";
    std::filesystem::create_directories(models);
    std::ofstream(models / "paced.gguf", std::ios::binary) << testing::paced_standin_gguf(1000);
    ASSERT_TRUE(h->start());
    h->pair(paired);
    h->confirm_pairing();
    ASSERT_TRUE(paired.send_json({{"type", "set_active_model"}, {"request_id", "switch"}, {"id", "paced"}}));
    ASSERT_TRUE(paired.read_until_type("set_active_model_reply", 60s));
    std::vector<double> ignored;
    ASSERT_TRUE(testing::timed_chat(paired, "warm", kTokens, ignored));
    paired.close();
    ASSERT_TRUE(testing::eventually([&] { return h->bridge->live_connections() == 0; }, 10s, 5ms));
    fds_before = testing::open_descriptors();
    rss_before = testing::resident_bytes();
    started = Clock::now();
  }

  void TearDown() override {
    if (h) llm::engine::status::kill_server_child_blocking(h->state->llama_server_child);
  }

  // The phone's return: a new connection with its long-lived key and a request answered; from `source`
  // when given. With `chat`, a chat on the new session too.
  // With `midway`, the first message goes in two parts with `midway` between them.
  ::testing::AssertionResult returns(const std::string& source, const std::string& rid, bool chat,
                                     std::function<void()> midway = {}) {
    TestPhone phone(paired.identity());
    if (midway) phone.split_first_message(std::move(midway));
    if (!phone.connect("127.0.0.1", h->port, source)) return ::testing::AssertionFailure() << "no connection";
    auto shook = phone.handshake(h->state->static_keypair->public_key, paired.long_lived_psk());
    if (!shook) return ::testing::AssertionFailure() << "handshake: " << shook.error().reason;
    if (!phone.send_json({{"type", "device_info"}, {"request_id", rid}}))
      return ::testing::AssertionFailure() << "request not sent";
    auto reply = phone.read_until_type("device_info_reply");
    if (!reply || (*reply)["request_id"] != rid) return ::testing::AssertionFailure() << "no answer";
    std::vector<double> latencies;
    if (chat && !testing::timed_chat(phone, rid + "-chat", kTokens, latencies))
      return ::testing::AssertionFailure() << "the chat did not come through whole";
    return ::testing::AssertionSuccess();
  }

  std::string fresh_address() {
    ++fresh_addresses;
    return "127.99." + std::to_string(fresh_addresses / 250) + "." + std::to_string(fresh_addresses % 250 + 1);
  }

  // A new phone pairs with the QR code from an address of its own.
  void pair_a_new_phone() {
    const auto online_before = h->count("device:online");
    TestPhone newcomer;
    auto qr = h->new_qr();
    ASSERT_TRUE(newcomer.connect("127.0.0.1", qr.port, "127.98.0.1"));
    auto shook = newcomer.handshake(qr.desktop_static, qr.psk);
    ASSERT_TRUE(shook.has_value()) << shook.error().reason;
    ASSERT_TRUE(newcomer.send_json({{"type", "device_info"}, {"request_id", "new-1"}}));
    ASSERT_TRUE(newcomer.read_until_type("device_info_reply"));
    EXPECT_TRUE(h->wait_event("device:online", online_before + 1));
    EXPECT_EQ(h->devices().size(), 2u);
    EXPECT_TRUE(h->wait_event("pairing:fingerprint_ready", 2));
  }

  // Half handshakes from `addresses` addresses, held, then churned: the phone comes back through each.
  void through_the_crowd(std::size_t addresses, bool pair_during_churn = false) {
    for (const bool churn : {false, true}) {
      SCOPED_TRACE(churn ? "churned" : "held");
      testing::CrowdOptions options;
      options.port = h->port;
      options.sources = testing::crowd_sources(addresses, base++);
      options.per_source = churn ? 6 : 3;  // churned: more than an address may hold, so some are refused
      options.churn = churn;
      options.limit = testing::scaled(240s);
      const std::uint64_t crowd_size = addresses * options.per_source;
      testing::CrowdFlood crowd(options);
      // The crowd has arrived: each connection opened (and the desktop turning the churn away).
      ASSERT_TRUE(testing::eventually(
          [&] { return crowd.opened() >= crowd_size && (!churn || crowd.closed_by_desktop() >= crowd_size); }, 120s,
          10ms))
          << crowd.opened() << " opened, " << crowd.closed_by_desktop() << " closed";
      for (int i = 0; i < kReconnects; ++i) {
        const bool stranger = i % 2 == 1;
        // From a new address on a slow link: the connection waits for the rest of the phone's first message
        // while the crowd comes and goes thousands of times (a pending place that strangers can take would be
        // long gone).
        std::function<void()> slow_link;
        if (stranger && churn)
          slow_link = [&] {
            const auto closed = crowd.closed_by_desktop();
            testing::eventually([&] { return crowd.closed_by_desktop() >= closed + kChurnMeanwhile; }, 60s, 1ms);
          };
        EXPECT_TRUE(returns(stranger ? fresh_address() : std::string(), "back-" + std::to_string(i),
                            i == kReconnects - 1, std::move(slow_link)))
            << "reconnect " << i << (stranger ? " from a new address" : " from its own") << "; crowd opened "
            << crowd.opened() << ", closed " << crowd.closed_by_desktop();
      }
      if (churn && pair_during_churn) pair_a_new_phone();
      EXPECT_TRUE(crowd.running()) << "the crowd stopped before the phone was done";
      crowd.stop();
      std::printf("%zu addresses, %s: the crowd opened %llu connections, the desktop closed %llu\n", addresses,
                  churn ? "churned" : "held", static_cast<unsigned long long>(crowd.opened()),
                  static_cast<unsigned long long>(crowd.closed_by_desktop()));
      // Once the crowd has gone, so has every connection it held.
      ASSERT_TRUE(testing::eventually([&] { return h->bridge->live_connections() == 0; }, 30s, 5ms))
          << h->bridge->live_connections();
    }
    lines_stayed_few();
    resources_returned();
  }

  void lines_stayed_few() {
    using network::bridge::transport::LineThrottle;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() + 1;
    const auto most = LineThrottle::kBurst + seconds * (1000 / LineThrottle::kEvery.count()) + 1;
    for (const char* line : kPerConnectionLines)
      EXPECT_LE(logs.count(line), static_cast<std::size_t>(most)) << line << " in " << seconds << " s";
  }

  void resources_returned() {
    std::size_t fds_after = 0;
    EXPECT_TRUE(
        testing::eventually([&] { return (fds_after = testing::open_descriptors()) <= fds_before + 2; }, 30s, 5ms))
        << fds_before << " descriptors before, " << fds_after << " after";
    const std::size_t rss_after = testing::resident_bytes();
    EXPECT_LT(rss_after, rss_before + (48u << 20)) << rss_before << " bytes resident before, " << rss_after;
  }
};

TEST_F(Crowded, APhoneGetsInPastOneAddress) {
  through_the_crowd(1);
}

TEST_F(Crowded, APhoneGetsInPastTwentyAddresses) {
  through_the_crowd(20);
}

TEST_F(Crowded, APhoneGetsInAndAnotherPairsPastTwoHundredAddresses) {
  through_the_crowd(200, true);
}

TEST_F(Crowded, APhoneGetsInPastAThousandAddresses) {
  through_the_crowd(1000);
  // The churn was turned away in far greater numbers than lines were written, and the lines say so.
  bool counted = false;
  for (const auto& r : logs.with_message("bridge connection accepted"))
    counted = counted || testing::LogCapture::field(r, "left_out") != "<absent>";
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace quorva::network
