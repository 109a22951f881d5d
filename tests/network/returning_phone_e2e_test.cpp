// A paired phone is answered with its own key whatever the window is doing: it reconnects at its first try
// while a pairing code is on screen, a new phone still pairs with that code, and a removed phone pairs again
// with one. Replays of a paired phone's first message open nothing, take nothing and count nothing, and
// only a phone's first decrypted frame forgives its address. The returning phone here is the
// python3-dissononce phone, an implementation of Noise independent of the program's own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge_harness.hpp"
#include "support/python_phone.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;
using testing::TestPhone;

constexpr const char* kTripped = "bridge: handshake rate limit tripped for source ip";

// One return of a paired python phone: its long-lived key, a request answered.
bool python_returns(BridgeHarness& h, const crypto::StaticKeypair& identity, std::span<const std::uint8_t> key,
                    const std::string& rid) {
  auto run = testing::run_python_phone(h.port, identity, h.state->static_keypair->public_key, key,
                                       {{{"type", "device_info"}, {"request_id", rid}}}, "device_info_reply");
  if (run.is_null()) return false;
  const auto& frames = run["frames"];
  return !frames.empty() && frames.back().value("request_id", "") == rid;
}

// Waits until the desktop has finished with every connection (the failures they count are recorded).
bool all_ended(BridgeHarness& h) {
  return testing::eventually([&] { return h.bridge->live_connections() == 0; });
}

// A connection from `source` that sends nothing and closes: one failure of that address.
void fail_once(BridgeHarness& h, const std::string& source) {
  TestPhone stranger;
  ASSERT_TRUE(stranger.connect("127.0.0.1", h.port, source));
  stranger.close();
  ASSERT_TRUE(all_ended(h));
}

// A paired phone, pairing and confirming with a first python run through a fresh code; returns its
// long-lived key.
std::vector<std::uint8_t> pair_python(BridgeHarness& h, const crypto::StaticKeypair& identity) {
  const auto qr = h.new_qr();
  auto first = testing::run_python_phone(
      qr.port, identity, qr.desktop_static, qr.psk,
      {{{"type", "device_info"}, {"request_id", "p-0"}}, {{"type", "pair_confirm"}, {"request_id", "p-1"}}},
      "pair_confirm_reply");
  EXPECT_FALSE(first.is_null());
  EXPECT_TRUE(h.wait_event("device:offline"));
  return testing::unhex(first.value("device_key", ""));
}

TEST(ReturningPhone, ReconnectsTenTimesWhileACodeIsPendingAndANewPhoneStillPairsWithIt) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  const auto a = *crypto::StaticKeypair::generate();
  const auto a_key = pair_python(h, a);
  ASSERT_EQ(h.devices().size(), 1u);
  const std::string a_id = h.devices()[0].id;

  testing::LogCapture logs;
  const auto qr = h.new_qr();
  const auto online_before = h.count("device:online");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(python_returns(h, a, a_key, "back-" + std::to_string(i))) << "return " << i;
    ASSERT_TRUE(h.wait_event("device:offline", 2 + static_cast<std::size_t>(i)));
  }
  EXPECT_EQ(h.count("device:online"), online_before + 10);
  for (std::size_t i = online_before; i < h.count("device:online"); ++i)
    EXPECT_EQ(h.payload("device:online", i)["device_id"], a_id);
  EXPECT_FALSE(logs.has(kTripped));
  EXPECT_FALSE(logs.has("bridge: handshake rejected — source ip is in cooldown"));
  EXPECT_EQ(h.count("pairing:failed"), 0u);
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing)) << "a returning phone took the code";

  // Phone B, new, from the same address: the code is still there for it.
  TestPhone b;
  ASSERT_TRUE(b.connect("127.0.0.1", h.port));
  auto shook = b.handshake(qr.desktop_static, qr.psk);
  ASSERT_TRUE(shook) << shook.error().reason;
  ASSERT_TRUE(b.send_json({{"type", "device_info"}, {"request_id", "b-0"}}));
  ASSERT_TRUE(b.read_until_type("device_info_reply"));
  ASSERT_TRUE(h.wait_event("pairing:fingerprint_ready", 2));
  const auto devices = h.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].fingerprint, b.fingerprint());
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->pending_pairing));
  // And phone A still comes back beside it.
  EXPECT_TRUE(python_returns(h, a, a_key, "after-b"));
}

TEST(ReturningPhone, AListedPhoneIsAnsweredWithItsOwnKeyAndPairsAgainOnlyOnceRemoved) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  TestPhone a;
  const std::string id = h.pair(a);
  h.confirm_pairing();
  const auto a_key = a.long_lived_psk();
  a.close();
  ASSERT_TRUE(h.wait_event("device:offline"));

  // Still listed, it scans a code: the reply is made with its paired key, which the code's key cannot read.
  // Its address is not held against it, and the code stays on offer.
  const auto qr = h.new_qr();
  for (int i = 0; i < 3; ++i) {
    TestPhone listed(a.identity());
    ASSERT_TRUE(listed.connect("127.0.0.1", h.port));
    auto refused = listed.handshake(qr.desktop_static, qr.psk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "bad reply");
  }
  ASSERT_TRUE(all_ended(h));
  EXPECT_FALSE(logs.has(kTripped));
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing));
  EXPECT_EQ(h.count("pairing:fingerprint_ready"), 1u);
  {
    TestPhone back(a.identity());
    ASSERT_TRUE(back.connect("127.0.0.1", h.port));
    ASSERT_TRUE(back.handshake(qr.desktop_static, a_key));
    ASSERT_TRUE(back.send_json({{"type", "device_info"}, {"request_id", "still"}}));
    ASSERT_TRUE(back.read_until_type("device_info_reply"));
  }

  // Removed on the Phones page (its key blocked), it pairs again with the code and comes off the list.
  ASSERT_TRUE(h.wait_event("device:offline", 2));
  ASSERT_TRUE(bridge::handlers::pairing::peer_store::remove_paired_peer_inner(h.context(), id, true));
  ASSERT_EQ(h.revoked(), std::vector<std::string>{a.fingerprint()});
  TestPhone again(a.identity());
  ASSERT_TRUE(again.connect("127.0.0.1", h.port));
  auto paired = again.handshake(qr.desktop_static, qr.psk);
  ASSERT_TRUE(paired) << paired.error().reason;
  ASSERT_TRUE(again.send_json({{"type", "device_info"}, {"request_id", "anew"}}));
  ASSERT_TRUE(again.read_until_type("device_info_reply"));
  ASSERT_TRUE(h.wait_event("pairing:fingerprint_ready", 2));
  const auto devices = h.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(devices[0].id, id);
  EXPECT_EQ(devices[0].fingerprint, a.fingerprint());
  EXPECT_TRUE(h.revoked().empty());
  EXPECT_NE(again.long_lived_psk(), a_key);
}

// A captured first message of the paired phone, replayed while a code is on screen: each replay gets the
// reply made with the phone's key (the desktop cannot tell it from the phone), and nothing more.
TEST(ReturningPhone, ReplaysOfAPairedPhonesFirstMessageOpenNothingTakeNothingAndCountNothing) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone a;
  const std::string id = h.pair(a);
  h.confirm_pairing();
  const auto a_key = a.long_lived_psk();
  a.close();
  ASSERT_TRUE(h.wait_event("device:offline"));

  testing::LogCapture logs;
  const auto qr = h.new_qr();
  TestPhone capture(a.identity());
  const auto m1 = capture.first_message(h.state->static_keypair->public_key, a_key);
  ASSERT_TRUE(m1);
  const auto online = h.count("device:online");
  // Some replays close after the reply, some send a frame they could not have made, some send nothing
  // until the desktop gives up on them.
  const auto consumed = BridgeHarness::read_cell(h.state->qr_consumed_at);
  for (int i = 0; i < 6; ++i) {
    TestPhone replay;
    ASSERT_TRUE(replay.connect("127.0.0.1", h.port));
    ASSERT_TRUE(replay.send_raw_frame(*m1));
    ASSERT_TRUE(replay.read_raw_frame()) << "replay " << i;
    if (i % 3 == 1) {
      ASSERT_TRUE(replay.send_raw_frame(std::vector<std::uint8_t>(48, 0x17)));
    }
    if (i % 3 == 2) {
      EXPECT_TRUE(replay.wait_closed(10s)) << "a silent replay is dropped at the handshake deadline";
    } else {
      replay.close();
    }
    ASSERT_TRUE(all_ended(h));
  }
  EXPECT_EQ(h.count("device:online"), online) << "a replay opened a session";
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing)) << "a replay took the code";
  EXPECT_EQ(BridgeHarness::read_cell(h.state->qr_consumed_at), consumed);
  EXPECT_EQ(h.count("pairing:failed"), 0u);
  EXPECT_FALSE(logs.has(kTripped));
  EXPECT_FALSE(logs.has("bridge peer closed")) << "a replay reached a session";

  // The phone's own next connection is admitted, and a new phone still pairs with the code.
  {
    TestPhone back(a.identity());
    ASSERT_TRUE(back.connect("127.0.0.1", h.port));
    ASSERT_TRUE(back.handshake(h.state->static_keypair->public_key, a_key));
    ASSERT_TRUE(back.send_json({{"type", "device_info"}, {"request_id", "real"}}));
    ASSERT_TRUE(back.read_until_type("device_info_reply"));
    EXPECT_EQ(h.payload("device:online", online)["device_id"], id);
  }
  TestPhone b;
  ASSERT_TRUE(b.connect("127.0.0.1", h.port));
  ASSERT_TRUE(b.handshake(qr.desktop_static, qr.psk));
  ASSERT_TRUE(b.send_json({{"type", "device_info"}, {"request_id", "b"}}));
  ASSERT_TRUE(b.read_until_type("device_info_reply"));
  EXPECT_EQ(h.devices().size(), 2u);
}

// Failures are forgiven only by a phone's first decrypted frame: a replayed first message from the failing
// address leaves them, and the third failure trips the cooldown; the phone itself clears them.
TEST(ReturningPhone, OnlyAProvenKeyClearsAnAddressesFailures) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone a;
  h.pair(a);
  h.confirm_pairing();
  const auto a_key = a.long_lived_psk();
  a.close();
  ASSERT_TRUE(h.wait_event("device:offline"));
  TestPhone capture(a.identity());
  const auto m1 = capture.first_message(h.state->static_keypair->public_key, a_key);
  ASSERT_TRUE(m1);

  const std::string replayed_from = "127.0.0.31";
  const std::string phone_from = "127.0.0.32";
  testing::LogCapture logs;
  for (const auto& source : {replayed_from, phone_from}) {
    fail_once(h, source);
    fail_once(h, source);
  }
  {
    TestPhone replay;
    ASSERT_TRUE(replay.connect("127.0.0.1", h.port, replayed_from));
    ASSERT_TRUE(replay.send_raw_frame(*m1));
    ASSERT_TRUE(replay.read_raw_frame());
    replay.close();
    ASSERT_TRUE(all_ended(h));
  }
  {
    TestPhone back(a.identity());
    ASSERT_TRUE(back.connect("127.0.0.1", h.port, phone_from));
    ASSERT_TRUE(back.handshake(h.state->static_keypair->public_key, a_key));
    ASSERT_TRUE(back.send_json({{"type", "device_info"}, {"request_id", "proof"}}));
    ASSERT_TRUE(back.read_until_type("device_info_reply"));
  }
  EXPECT_FALSE(logs.has(kTripped));
  ASSERT_TRUE(all_ended(h));
  fail_once(h, phone_from);
  EXPECT_FALSE(logs.has(kTripped)) << "the phone's proof did not clear its address";
  fail_once(h, replayed_from);
  ASSERT_TRUE(testing::eventually([&] { return logs.has(kTripped); })) << "the replay cleared its address";
  EXPECT_EQ(logs.count(kTripped), 1u);
}

}  // namespace
}  // namespace quorva::network
