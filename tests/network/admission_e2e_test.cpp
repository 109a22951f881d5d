// No host on the network can hold the door: loopback floods of idle connections, from one address and from
// many addresses of 127/8, while a paired phone reconnects and runs a request each time. The pending
// connections are capped per address and in all; a full table closes the oldest connection of the address
// holding the most; idle sockets go after the first-byte time-out; what was turned away is logged as counts.
// And a stranger that knows only the desktop's public key cannot take the pairing code from the phone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "network/bridge_harness.hpp"
#include "support/crowd_flood.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::TestPhone;

constexpr const char* kReport = "bridge: connections closed over the pending cap";

// Whether the desktop has closed the connection, waiting at most `wait` for it.
bool closed_by_desktop(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct Idle {
  std::vector<int> fds;
  ~Idle() {
    for (int fd : fds) ::close(fd);
  }
  int open(const std::string& source, std::uint16_t port) {
    const int fd = testing::connect_from(source, port);
    EXPECT_GE(fd, 0) << source;
    fds.push_back(fd);
    return fd;
  }
};

std::uint64_t sum_of(const testing::LogCapture& logs, std::string_view field) {
  std::uint64_t sum = 0;
  for (const auto& r : logs.with_message(kReport)) sum += std::stoull(testing::LogCapture::field(r, field));
  return sum;
}

// The paired phone's return: a fresh connection with its long-lived key and one request answered; from
// `source` when given (an address the desktop has not seen the phone prove its key from).
bool phone_returns(BridgeHarness& h, const TestPhone& paired, const std::string& rid, const std::string& source = {}) {
  TestPhone phone(paired.identity());
  if (!phone.connect("127.0.0.1", h.port, source)) return false;
  if (!phone.handshake(h.state->static_keypair->public_key, paired.long_lived_psk())) return false;
  if (!phone.send_json({{"type", "device_info"}, {"request_id", rid}})) return false;
  auto reply = phone.read_until_type("device_info_reply");
  return reply && (*reply)["request_id"] == rid;
}

network::Endpoints flood_endpoints() {
  auto e = testing::short_endpoints();
  e.handshake_deadline = 60s;
  e.first_byte_timeout = 60s;
  e.pending_report_interval = 200ms;
  return e;
}

TEST(Admission, OneAddressHoldsAtMostItsShareAndItsIdleSocketsGoAfterTheFirstByteTimeout) {
  auto endpoints = flood_endpoints();
  endpoints.first_byte_timeout = 1500ms;
  BridgeHarness h(endpoints);
  ASSERT_TRUE(h.start());
  TestPhone paired;
  h.pair(paired);
  h.confirm_pairing();
  paired.close();
  testing::LogCapture logs;

  constexpr int kFlood = 40;
  const auto per_address = endpoints.max_unauthenticated_per_address;
  Idle idle;
  for (int i = 0; i < kFlood; ++i) idle.open("127.0.0.2", h.port);
  // All but the address's share are turned away at once, and counted, not logged one by one.
  ASSERT_TRUE(testing::eventually([&] { return sum_of(logs, "refused") == kFlood - per_address; }))
      << sum_of(logs, "refused");
  EXPECT_LT(logs.count(kReport), static_cast<std::size_t>(kFlood - per_address) / 4);
  for (const auto& r : logs.with_message(kReport))
    EXPECT_EQ(testing::LogCapture::field(r, "top_address"), "127.0.0.2");
  EXPECT_EQ(logs.count("bridge connection accepted"), per_address);

  // The phone gets in past the flood every time.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(phone_returns(h, paired, "back-" + std::to_string(i)));

  // The share that was let in sent nothing and is closed after the first-byte time-out.
  for (int fd : idle.fds) EXPECT_TRUE(closed_by_desktop(fd, 15s));
  ASSERT_TRUE(testing::eventually([&] { return sum_of(logs, "idle_closed") == per_address; }));
  EXPECT_FALSE(logs.has("bridge: handshake not completed within the deadline; dropping connection"));
  EXPECT_TRUE(phone_returns(h, paired, "after"));
}

// A household's phones behind one router: six paired from one address reconnect at the same moment, each
// connection open before any of them sends its first message, and every one gets in.
TEST(Admission, SixPhonesPairedBehindOneAddressAllGetInWhenTheyReconnectAtOnce) {
  BridgeHarness h(flood_endpoints());
  ASSERT_TRUE(h.start());
  const std::string router = "127.0.6.1";
  constexpr int kPhones = 6;
  std::vector<std::unique_ptr<TestPhone>> paired;
  for (int i = 0; i < kPhones; ++i) {
    paired.push_back(std::make_unique<TestPhone>());
    h.pair(*paired.back(), "127.0.0.1", router);
    // Answered: the phone has proved its key from the router's address.
    ASSERT_TRUE(paired.back()->read_until_type("device_info_reply")) << i;
    h.confirm_pairing();
    paired.back()->close();
  }
  ASSERT_EQ(h.devices().size(), static_cast<std::size_t>(kPhones));
  ASSERT_TRUE(testing::eventually([&] { return h.bridge->live_connections() == 0; }));
  testing::LogCapture logs;

  std::vector<std::unique_ptr<TestPhone>> back;
  for (const auto& phone : paired) {
    back.push_back(std::make_unique<TestPhone>(phone->identity()));
    ASSERT_TRUE(back.back()->connect("127.0.0.1", h.port, router));
  }
  // All six are pending at once (a connection over the address's cap would be closed, never counted).
  ASSERT_TRUE(testing::eventually([&] { return h.bridge->live_connections() == kPhones; }))
      << h.bridge->live_connections();
  for (int i = 0; i < kPhones; ++i) {
    SCOPED_TRACE(i);
    auto shook = back[i]->handshake(h.state->static_keypair->public_key, paired[i]->long_lived_psk());
    ASSERT_TRUE(shook.has_value()) << shook.error().reason;
    const std::string rid = "home-" + std::to_string(i);
    ASSERT_TRUE(back[i]->send_json({{"type", "device_info"}, {"request_id", rid}}));
    auto reply = back[i]->read_until_type("device_info_reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["request_id"], rid);
  }
  EXPECT_EQ(sum_of(logs, "refused"), 0u);
}

TEST(Admission, AFullTableDisplacesTheAddressHoldingTheMostAndManyAddressesNeverLockThePhoneOut) {
  // An address of its own: the previous test's flood left its address in cooldown.
  auto endpoints = flood_endpoints();
  endpoints.max_unauthenticated = 16;
  BridgeHarness h(endpoints);
  ASSERT_TRUE(h.start());
  TestPhone paired;
  h.pair(paired);
  h.confirm_pairing();
  paired.close();
  ASSERT_TRUE(testing::eventually([&] { return h.bridge->live_connections() == 0; }));
  testing::LogCapture logs;

  // One address at its share, twelve with one each: the table is full.
  Idle heavy, light;
  for (int i = 0; i < 4; ++i) heavy.open("127.0.2.2", h.port);
  for (int i = 1; i <= 12; ++i) light.open("127.2.0." + std::to_string(i), h.port);
  ASSERT_TRUE(testing::eventually([&] { return h.bridge->live_connections() == 16; }));

  // Each return of the phone, from an address where it is a stranger, displaces the heavy address's oldest
  // (it is topped up again each time).
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(phone_returns(h, paired, "round-" + std::to_string(round), "127.5.0." + std::to_string(round + 1)));
    EXPECT_TRUE(closed_by_desktop(heavy.fds[round], 10s));
    for (std::size_t i = round + 1; i < heavy.fds.size(); ++i) EXPECT_FALSE(closed_by_desktop(heavy.fds[i], 0ms)) << i;
    for (int fd : light.fds) EXPECT_FALSE(closed_by_desktop(fd, 0ms));
    // The phone's session over and the displaced connection gone, the newcomer takes its place.
    heavy.open("127.0.2.2", h.port);
    ASSERT_TRUE(testing::eventually([&] { return h.bridge->live_connections() == 16; }));
  }
  ASSERT_TRUE(testing::eventually([&] { return sum_of(logs, "evicted") == 3; }));
  EXPECT_EQ(testing::LogCapture::field(logs.with_message(kReport).front(), "top_address"), "127.0.2.2");

  // Hundreds of addresses with one idle socket each: the phone still gets in each time.
  Idle many;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 100; ++i) many.open("127.3." + std::to_string(round) + "." + std::to_string(i + 1), h.port);
    EXPECT_TRUE(phone_returns(h, paired, "many-" + std::to_string(round), "127.6.0." + std::to_string(round + 1)));
  }
  EXPECT_FALSE(logs.has("bridge: handshake rejected — source ip is in cooldown"));
}

// A first message made with the desktop's public key and a one-time key nobody was given gets a reply (the
// desktop cannot tell it from the phone before its first frame), but takes nothing: the phone that scanned
// the code pairs at once, while the stranger still holds its connection open.
TEST(Admission, AStrangerWithOnlyTheDesktopsKeyLeavesTheCodeToThePhone) {
  BridgeHarness h(flood_endpoints());
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  const auto qr = h.new_qr();

  TestPhone stranger;
  ASSERT_TRUE(stranger.connect("127.0.0.1", h.port));
  crypto::Key32 guessed{};
  guessed.fill(0x5a);
  auto forged = stranger.first_message(qr.desktop_static, guessed);
  ASSERT_TRUE(forged);
  ASSERT_TRUE(stranger.send_raw_frame(*forged));
  ASSERT_TRUE(stranger.read_raw_frame()) << "the desktop answers any well-formed first message";
  EXPECT_EQ(h.count("pairing:fingerprint_ready"), 0u);
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing));
  EXPECT_TRUE(h.devices().empty());

  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", h.port));
  auto paired = phone.handshake(qr.desktop_static, qr.psk);
  ASSERT_TRUE(paired) << paired.error().reason;
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "p"}}));
  ASSERT_TRUE(phone.read_until_type("device_info_reply"));
  ASSERT_TRUE(h.wait_event("pairing:fingerprint_ready"));
  const auto id = h.payload("pairing:fingerprint_ready")["device_id"].get<std::string>();
  ASSERT_EQ(h.devices().size(), 1u);
  EXPECT_EQ(h.devices()[0].fingerprint, phone.fingerprint());

  // The stranger cannot make a first frame under the code's key: turned away, and the phone stays paired.
  ASSERT_TRUE(stranger.send_raw_frame(std::vector<std::uint8_t>(48, 0x17)));
  EXPECT_TRUE(stranger.wait_closed());
  ASSERT_TRUE(testing::eventually([&] { return logs.has("bridge: QR pairing did not complete; rolled back"); }));
  EXPECT_EQ(h.count("pairing:fingerprint_ready"), 1u);
  EXPECT_EQ(h.count("pairing:failed"), 0u) << "the pairing had already succeeded";
  ASSERT_EQ(h.devices().size(), 1u);
  EXPECT_EQ(h.devices()[0].id, id);
  EXPECT_EQ(BridgeHarness::read_cell(h.state->unconfirmed_pairing_device), id);
}

// Two phones that both scanned the code: both get a reply; the first to prove the key pairs, the other is
// told in its session's encryption that the code is used.
TEST(Admission, ASecondPhoneProvingTheKeyAfterTheFirstIsToldTheCodeIsUsed) {
  BridgeHarness h(flood_endpoints());
  ASSERT_TRUE(h.start());
  const auto qr = h.new_qr();
  TestPhone first, second;
  ASSERT_TRUE(first.connect("127.0.0.1", h.port));
  ASSERT_TRUE(second.connect("127.0.0.1", h.port));
  ASSERT_TRUE(first.handshake(qr.desktop_static, qr.psk));
  ASSERT_TRUE(second.handshake(qr.desktop_static, qr.psk));
  ASSERT_TRUE(first.send_json({{"type", "device_info"}, {"request_id", "a"}}));
  ASSERT_TRUE(first.read_until_type("device_info_reply"));
  ASSERT_TRUE(second.send_json({{"type", "device_info"}, {"request_id", "b"}}));
  auto told = second.read_json();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, nlohmann::json({{"message", "qr_already_consumed"}, {"type", "error"}}));
  EXPECT_TRUE(second.wait_closed());
  ASSERT_TRUE(h.wait_event("pairing:failed"));
  EXPECT_EQ(h.payload("pairing:failed")["reason"], "qr_already_consumed");
  EXPECT_EQ(h.devices().size(), 1u);
}

}  // namespace
}  // namespace quorva::network
