// The bridge end to end on loopback: the core booted on a temp home, the bridge service started, and test
// phones that take the keys, the one-time key and the port from the QR payload (but always connect to a
// loopback address) pairing, holding sessions, reconnecting and being refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "network/bridge/handlers/pairing/revocation.hpp"
#include "network/bridge_harness.hpp"
#include "support/paths.hpp"
#include "support/piped_child.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::TestPhone;
namespace peer_store = bridge::handlers::pairing::peer_store;

std::string error_json(std::string_view code) {
  return std::string(R"({"message":")") + std::string(code) + R"(","type":"error"})";
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(BridgeE2E, PhonePairsThroughTheQrCodeAndHoldsASession) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.advertiser->last_key(), crypto::base64::encode(h.state->static_keypair->public_key));

  auto qr = h.new_qr();
  EXPECT_EQ(qr.port, h.port);
  EXPECT_EQ(qr.fingerprint, crypto::fingerprint(h.state->static_keypair->public_key));
  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr.port));
  ASSERT_TRUE(phone.handshake(qr.desktop_static, qr.psk));

  // Until the phone's first frame proves the one-time key, nothing is stored or announced and the code
  // stays on offer.
  EXPECT_EQ(h.count("pairing:handshake_started"), 1u);
  EXPECT_EQ(h.count("pairing:fingerprint_ready"), 0u);
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing));
  EXPECT_TRUE(h.devices().empty());

  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(h.wait_event("pairing:fingerprint_ready"));
  auto ready = h.payload("pairing:fingerprint_ready");
  const std::string device_id = ready["device_id"];
  EXPECT_EQ(device_id.size(), 32u);
  EXPECT_TRUE(ready["display_name"].is_null());
  EXPECT_EQ(ready["fingerprint"], qr.fingerprint);
  ASSERT_TRUE(h.wait_event("device:online"));
  EXPECT_EQ(h.payload("device:online")["device_id"], device_id);

  // The row, the phone's long-lived key (the same on both sides) and the used-up QR code.
  auto devices = h.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, device_id);
  EXPECT_EQ(devices[0].fingerprint, phone.fingerprint());
  EXPECT_EQ(devices[0].fingerprint_version, 2u);
  EXPECT_EQ(devices[0].display_name, "Paired device");
  EXPECT_TRUE(devices[0].online);
  EXPECT_EQ(h.store->raw(peer_store::peer_psk_key(device_id)),
            crypto::base64::encode(phone.long_lived_psk()));
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->pending_pairing));
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->qr_consumed_at));
  EXPECT_EQ(BridgeHarness::read_cell(h.state->unconfirmed_pairing_device), device_id);

  ASSERT_TRUE(testing::eventually([&] {
    auto p = h.publications();
    return !p.empty() && p.back().state == ConnectionState::connected;
  }));
  auto last = h.publications().back();
  ASSERT_EQ(last.peers.size(), 1u);
  EXPECT_EQ(last.peers[0].device_id, device_id);
  EXPECT_EQ(last.peers[0].display_name, "Paired device");

  // The session carries broadcasts to the phone.
  h.state->peer_broadcast.send(nlohmann::json{{"type", "active_model_changed"}, {"model_id", "m"}});
  auto got = phone.read_until_type("active_model_changed");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["model_id"], "m");

  // One QR code, one phone: a second phone with the same code is told so in plain text. It was never
  // answered with the code's key, so the window's pairing is not its.
  TestPhone second;
  ASSERT_TRUE(second.connect("127.0.0.1", qr.port));
  auto refused = second.handshake(qr.desktop_static, qr.psk);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().frame);
  EXPECT_EQ(text_of(*refused.error().frame), error_json("qr_already_consumed"));
  EXPECT_EQ(h.count("pairing:failed"), 0u);
  EXPECT_EQ(h.devices().size(), 1u);

  // The first phone never confirmed: its pairing goes with its last session, quietly.
  phone.close();
  ASSERT_TRUE(testing::eventually([&] { return h.devices().empty(); }));
  EXPECT_FALSE(h.store->raw(peer_store::peer_psk_key(device_id)));
  EXPECT_EQ(h.count("device:offline"), 0u);
  ASSERT_TRUE(testing::eventually(
      [&] { return h.publications().back().state == ConnectionState::waiting_for_peer; }));
}

TEST(BridgeE2E, ConfirmedPhoneReconnectsWithItsLongLivedKey) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone phone;
  const std::string id = h.pair(phone);
  h.confirm_pairing();
  const auto key = phone.long_lived_psk();
  phone.close();
  ASSERT_TRUE(h.wait_event("device:offline"));
  ASSERT_TRUE(testing::eventually([&] { return !h.devices().empty() && !h.devices()[0].online; }));

  // Same identity, no QR code on screen: the long-lived key gets it in.
  TestPhone again(phone.identity());
  ASSERT_TRUE(again.connect("127.0.0.1", h.port));
  ASSERT_TRUE(again.handshake(h.state->static_keypair->public_key, key));
  ASSERT_TRUE(again.send_json({{"type", "device_info"}}));
  ASSERT_TRUE(h.wait_event("device:online", 2));
  EXPECT_EQ(h.payload("device:online", 1)["device_id"], id);
  EXPECT_EQ(h.devices().size(), 1u);
  EXPECT_EQ(h.count("pairing:fingerprint_ready"), 1u);

  // Another phone that claims the key but has a different identity is not that device.
  TestPhone impostor;
  ASSERT_TRUE(impostor.connect("127.0.0.1", h.port));
  auto refused = impostor.handshake(h.state->static_keypair->public_key, key, 3s);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(impostor.wait_closed());
}

TEST(BridgeE2E, RevokedPhoneIsRefusedUntilItPairsAgainThroughAFreshQrCode) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone phone;
  const std::string id = h.pair(phone);
  h.confirm_pairing();
  const auto key = phone.long_lived_psk();
  phone.close();
  ASSERT_TRUE(h.wait_event("device:offline"));
  ASSERT_TRUE(
      bridge::handlers::pairing::revocation::append_to_revocation_list(h.context(), phone.fingerprint()));

  TestPhone returning(phone.identity());
  ASSERT_TRUE(returning.connect("127.0.0.1", h.port));
  ASSERT_TRUE(returning.handshake(h.state->static_keypair->public_key, key));
  auto told = returning.read_json();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->dump(), error_json("peer_revoked"));
  EXPECT_TRUE(returning.wait_closed());
  ASSERT_TRUE(h.wait_event("pairing:revoked_peer_blocked"));
  EXPECT_EQ(h.payload("pairing:revoked_peer_blocked")["fingerprint"], phone.fingerprint());
  EXPECT_EQ(h.count("device:online"), 1u);

  // Still listed, a phone is answered with its own key, code or not. Removed on the Phones page (its row
  // goes, its key stays blocked), a fresh QR code admits it, and it comes off the list only once its first
  // frame proves the key.
  ASSERT_TRUE(bridge::handlers::pairing::peer_store::remove_paired_peer_inner(h.context(), id, true));
  EXPECT_EQ(h.revoked(), std::vector<std::string>{phone.fingerprint()});
  TestPhone repairing(phone.identity());
  auto qr = h.new_qr();
  ASSERT_TRUE(repairing.connect("127.0.0.1", qr.port));
  ASSERT_TRUE(repairing.handshake(qr.desktop_static, qr.psk));
  ASSERT_TRUE(h.wait_event("pairing:fingerprint_ready"));
  EXPECT_EQ(h.revoked(), std::vector<std::string>{phone.fingerprint()});
  ASSERT_TRUE(repairing.send_json({{"type", "device_info"}}));
  ASSERT_TRUE(h.wait_event("device:online", 2));
  EXPECT_TRUE(h.revoked().empty());
  ASSERT_EQ(h.devices().size(), 1u);
  EXPECT_EQ(h.devices()[0].fingerprint, phone.fingerprint());
}

TEST(BridgeE2E, ThreeFailedHandshakesFromOneAddressGiveTheCooldown) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    TestPhone phone;
    ASSERT_TRUE(phone.connect("127.0.0.1", h.port));
    phone.close();  // nothing sent: a failed handshake
    ASSERT_TRUE(testing::eventually(
        [&] { return logs.count("bridge connection ended") >= static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_EQ(logs.count("bridge: handshake rate limit tripped for source ip"), 1u);

  // The fourth connection is closed before anything is read, even a valid handshake.
  auto qr = h.new_qr();
  TestPhone fourth;
  ASSERT_TRUE(fourth.connect("127.0.0.1", qr.port));
  EXPECT_FALSE(fourth.handshake(qr.desktop_static, qr.psk, 3s));
  ASSERT_TRUE(
      testing::eventually([&] { return logs.has("bridge: handshake rejected — source ip is in cooldown"); }));
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing));  // the QR code was not used
}

TEST(BridgeE2E, StalledHandshakeIsDroppedAndCounted) {
  auto endpoints = testing::short_endpoints();
  endpoints.handshake_deadline = 300ms;
  BridgeHarness h(endpoints);
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;

  TestPhone idle;
  ASSERT_TRUE(idle.connect("127.0.0.1", h.port));
  TestPhone partial;  // half a length prefix, then nothing
  ASSERT_TRUE(partial.connect("127.0.0.1", h.port));
  const std::uint8_t half[2] = {0, 0};
  ASSERT_TRUE(partial.send_bytes(half, 2));
  EXPECT_TRUE(idle.wait_closed(3s));
  EXPECT_TRUE(partial.wait_closed(3s));
  ASSERT_TRUE(testing::eventually([&] {
    return logs.count("bridge: handshake not completed within the deadline; dropping connection") == 2;
  }));

  // Two failures counted: a third trips the cooldown.
  TestPhone third;
  ASSERT_TRUE(third.connect("127.0.0.1", h.port));
  EXPECT_TRUE(third.wait_closed(3s));
  ASSERT_TRUE(
      testing::eventually([&] { return logs.has("bridge: handshake rate limit tripped for source ip"); }));
}

TEST(BridgeE2E, OversizedFirstLengthIsRefusedWithoutCounting) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  for (int i = 0; i < 4; ++i) {
    TestPhone phone;
    ASSERT_TRUE(phone.connect("127.0.0.1", h.port));
    const std::uint8_t too_long[4] = {0x00, 0x40, 0x00, 0x01};  // 4,194,305
    ASSERT_TRUE(phone.send_bytes(too_long, 4));
    EXPECT_TRUE(phone.wait_closed(20s));
  }
  // The end of a connection is logged after its socket closes.
  ASSERT_TRUE(testing::eventually([&] {
    return logs.count(
               "bridge: first frame failed length prefix sanity (protocol mismatch) — not counted toward "
               "handshake rate limit") == 4 &&
           logs.count("bridge connection ended") == 4;
  }));
  EXPECT_EQ(logs.field_of("bridge connection ended", "error"), "frame too large: 4194305");

  // Not in cooldown, and the largest allowed length is read (here: never completed, so the deadline ends it).
  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", h.port));
  const std::uint8_t largest[4] = {0x00, 0x40, 0x00, 0x00};
  ASSERT_TRUE(phone.send_bytes(largest, 4));
  EXPECT_FALSE(phone.wait_closed(300ms));
  EXPECT_FALSE(logs.has("bridge: handshake rejected — source ip is in cooldown"));
}

// An expired code offers no key: a phone that scanned it is refused like any unanswered message, and the
// window, which shows the code as expired already, hears nothing.
TEST(BridgeE2E, AnExpiredCodeAdmitsNoPhoneAndTellsTheWindowNothing) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  auto qr = h.new_qr(peer_store::unix_now() - 5);
  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr.port));
  auto shook = phone.handshake(qr.desktop_static, qr.psk);
  ASSERT_FALSE(shook);
  EXPECT_EQ(shook.error().reason, "closed");
  ASSERT_TRUE(testing::eventually([&] { return h.bridge->live_connections() == 0; }));
  EXPECT_EQ(h.count("pairing:handshake_started"), 0u);
  EXPECT_EQ(h.count("pairing:failed"), 0u);
  EXPECT_TRUE(h.devices().empty());
}

TEST(BridgeE2E, StopRefusesNewConnectionsWhileAnOpenSessionGoesOn) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.advertiser->registered());
  TestPhone phone;
  h.pair(phone);
  h.confirm_pairing();

  h.run(h.bridge->stop());
  EXPECT_FALSE(h.advertiser->registered());
  EXPECT_EQ(h.advertiser->withdrawals(), 1);
  auto published = h.publications();
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published[published.size() - 2].state, ConnectionState::stopping);
  EXPECT_EQ(published.back().state, ConnectionState::idle);

  TestPhone late;
  EXPECT_FALSE(late.connect("127.0.0.1", h.port));

  // The open session still carries frames both ways until the phone closes it.
  h.state->peer_broadcast.send(nlohmann::json{{"type", "still_here"}});
  EXPECT_TRUE(phone.read_until_type("still_here"));
  EXPECT_TRUE(phone.send_json({{"type", "device_info"}}));
  EXPECT_EQ(h.count("device:offline"), 0u);
  phone.close();
  ASSERT_TRUE(h.wait_event("device:offline"));
  EXPECT_EQ(h.publications().back().state, ConnectionState::idle);
}

// The phone side from python3-dissononce, an independent Noise implementation.
TEST(BridgeE2E, DissononcePhonePairsThroughTheQrCode) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  auto qr = h.new_qr();
  auto identity = *crypto::StaticKeypair::generate();
  auto hex = [](std::span<const std::uint8_t> b) {
    std::string s;
    char buf[3];
    for (auto x : b) {
      std::snprintf(buf, sizeof buf, "%02x", x);
      s += buf;
    }
    return s;
  };
  // Once the phone is online the pairing is confirmed (as "pair_confirm" would) and a broadcast goes out; the
  // script waits for it.
  std::thread broadcaster([&] {
    if (!h.wait_event("device:online", 1, 20s)) return;
    h.confirm_pairing();
    h.state->peer_broadcast.send(nlohmann::json{{"type", "hello_phone"}});
  });
  testing::PipedChild py(
      {"/usr/bin/python3", (testing::test_source_dir() / "support/bridge_phone.py").string(), "--host",
       "127.0.0.1", "--port", std::to_string(qr.port), "--static", hex(identity.private_key), "--remote",
       hex(qr.desktop_static), "--psk", hex(qr.psk), "--label", std::string(crypto::kDeviceKeyLabel),
       "--send", R"({"type":"device_info","request_id":"py-1"})", "--until", "hello_phone"});
  py.close_input();
  std::string out;
  while (auto chunk = py.read_exact(1, 25s)) out.push_back(static_cast<char>((*chunk)[0]));
  const int status = py.wait();
  broadcaster.join();
  ASSERT_EQ(status, 0) << py.stderr_text();

  auto report = nlohmann::json::parse(out);
  // The script reads up to the broadcast; the answer to "device_info" may come before it.
  std::vector<std::string> types;
  for (const auto& text : report["received"]) types.push_back(nlohmann::json::parse(text.get<std::string>())["type"]);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "hello_phone");
  types.pop_back();
  for (const auto& t : types) EXPECT_EQ(t, "device_info_reply");
  auto devices = h.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].fingerprint, crypto::fingerprint(identity.public_key));
  EXPECT_EQ(report["static_public"], hex(identity.public_key));
  // Both implementations derived the same long-lived key from the same handshake.
  auto stored = crypto::base64::decode_key32(*h.store->raw(peer_store::peer_psk_key(devices[0].id)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(hex(*stored), report["device_key"]);
}

}  // namespace
}  // namespace quorva::network
