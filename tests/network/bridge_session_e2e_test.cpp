// Admission and session edge cases on loopback with the core booted: provisional QR admissions and their
// roll-back, failures that must not report a pairing, the session's limits, queue and teardown.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/bridge/framing.hpp"
#include "network/bridge/handlers/pairing/handshake.hpp"
#include "network/bridge/handlers/pairing/revocation.hpp"
#include "network/bridge/transport/rate_limit.hpp"
#include "network/bridge_harness.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::FakeSecretStore;
using testing::TestPhone;
namespace peer_store = bridge::handlers::pairing::peer_store;
using bridge::framing::OutboundSender;
using bridge::framing::Result;
using bridge::router::SessionCancelFlags;

// Written out by hand in the order dump() gives, keys sorted and no spaces, so the tests can
// compare whole strings: "session_expired" becomes {"message":"session_expired","type":"error"}.
// The code is inserted without escaping, so pass only plain identifiers.
std::string error_json(std::string_view code) {
  return std::string(R"({"message":")") + std::string(code) + R"(","type":"error"})";
}

// Records what the handlers saw; "flood" answers with n numbered messages, "watch" registers a cancel flag.
struct Recorder {
  // Held for every write the dispatcher makes to types and flags, in blocks that end before the
  // next co_await. Keep it that way: a coroutine may resume on another thread, and a std::mutex
  // must be unlocked by the thread that locked it.
  std::mutex mutex;
  std::vector<std::string> types;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;

  // Returns a copy, so a test can compare or poll it while the dispatcher goes on recording.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return types;
  }

  // The returned handler captures this, so the Recorder must outlive the bridge that uses it. The
  // tests declare the Recorder before the BridgeHarness, which makes it the later one to be
  // destroyed.
  bridge::transport::Dispatcher dispatcher() {
    return [this](std::string_view bytes, const BridgeRuntimeContext&, const SessionCancelFlags& cancel_flags,
                  const OutboundSender& outbound,
                  const std::optional<std::string>&) -> boost::asio::awaitable<Result<>> {
      // With exceptions turned off, bytes that do not parse give a discarded value. That is not an
      // object, so the frame is recorded with an empty type instead of throwing inside the
      // coroutine.
      auto frame = nlohmann::json::parse(bytes, nullptr, false);
      const std::string type = frame.is_object() ? frame.value("type", "") : "";
      {
        // Recorded before the frame is acted on, so seen() counts frames that reached the
        // dispatcher, whether or not their reply could be queued.
        std::lock_guard lock(mutex);
        types.push_back(type);
      }
      if (type == "flood") {
        const int n = frame.value("n", 0);
        for (int i = 0; i < n; ++i) {
          nlohmann::json message = nlohmann::json::object();
          message["type"] = "token";
          message["i"] = i;
          // Each push is awaited, so a full queue suspends this loop rather than dropping tokens.
          // A failed push ends the flood and hands its error to the caller.
          auto pushed = co_await bridge::framing::push_json(outbound, std::move(message));
          if (!pushed) co_return std::unexpected(pushed.error());
        }
      } else if (type == "watch") {
        // Shared between the session's registry and the recorder, so a test can still read the
        // flag after the session and its registry are gone.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        {
          std::lock_guard lock(mutex);
          flags.push_back(flag);
        }
        auto registry = co_await cancel_flags->lock();
        registry->emplace(frame.value("request_id", "w"), flag);
      } else if (type == "echo") {
        nlohmann::json reply = nlohmann::json::object();
        reply["type"] = "echoed";
        co_return co_await bridge::framing::push_json(outbound, std::move(reply));
      }
      co_return Result<>{};
    };
  }
};

// A failed admission has to leave nothing behind except the code itself: no device row, no stored
// key and no consumed mark, while the pending pairing stays in place for another phone.
TEST(BridgeSession, WrongKeyOnAQrAdmissionRollsThePairingBack) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  auto qr = h.new_qr();

  // With IKpsk2 the desktop cannot see the wrong key until the phone's first frame: it answers, the phone
  // cannot read the answer and goes away.
  TestPhone wrong;
  ASSERT_TRUE(wrong.connect("127.0.0.1", qr.port));
  crypto::Key32 other{};
  other.fill(0x42);
  auto shook = wrong.handshake(qr.desktop_static, other);
  ASSERT_FALSE(shook);
  EXPECT_EQ(shook.error().reason, "bad reply");
  wrong.close();

  // The roll-back runs on the desktop's side after the phone has hung up. Waiting for its event
  // first keeps the checks below from looking at a half-finished state.
  ASSERT_TRUE(h.wait_event("pairing:failed"));
  EXPECT_EQ(h.payload("pairing:failed")["reason"], "handshake_failed");
  EXPECT_TRUE(h.devices().empty());
  EXPECT_EQ(h.count("pairing:fingerprint_ready"), 0u);
  // Searches by prefix because the test never learns an id for the refused phone, so it could not
  // name the exact key to look for.
  for (const auto& [key, value] : h.store->entries()) EXPECT_FALSE(key.starts_with("peer_psk_v1:")) << key;
  // These two together keep the code usable: the pairing is still pending and is not marked as
  // consumed. The second phone below depends on both.
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing));
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->qr_consumed_at));
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->unconfirmed_pairing_device));
  EXPECT_EQ(h.count("device:online"), 0u);

  // The QR code is still good for the phone that really scanned it.
  TestPhone right;
  ASSERT_TRUE(right.connect("127.0.0.1", qr.port));
  ASSERT_TRUE(right.handshake(qr.desktop_static, qr.psk));
  // The handshake alone does not complete the pairing. This first encrypted frame proves that the
  // phone holds the code's key, and only then does the device come online.
  ASSERT_TRUE(right.send_json({{"type", "device_info"}}));
  ASSERT_TRUE(h.wait_event("device:online"));
  EXPECT_EQ(h.devices().size(), 1u);
}

TEST(BridgeSession, QrAdmissionEndsWhenTheCodeExpiresBeforeTheFirstFrame) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  // One second is meant to leave time for a handshake on loopback while letting the code run out
  // soon after it.
  auto qr = h.new_qr(peer_store::unix_now() + 1);
  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr.port));
  ASSERT_TRUE(phone.handshake(qr.desktop_static, qr.psk));
  // The phone sends nothing after the handshake on purpose, so the close has to come from the
  // desktop. Five seconds leaves a wide margin over the one-second life of the code.
  EXPECT_TRUE(phone.wait_closed(5s));
  ASSERT_TRUE(h.wait_event("pairing:failed"));
  EXPECT_EQ(h.payload("pairing:failed")["reason"], "handshake_failed");
  EXPECT_TRUE(h.devices().empty());
  const auto pending = BridgeHarness::read_cell(h.state->pending_pairing);  // expired: not offered again
  // Either outcome passes: the pending pairing has been removed, or it is still there but counts
  // as expired.
  EXPECT_TRUE(!pending || bridge::handlers::pairing::handshake::pending_expired(*pending));
}

// The pairing is stored once the phone's first frame proves the code; a store that fails then ends the
// connection before the session and undoes everything.
TEST(BridgeSession, AFailedDeviceWriteFailsThePairingBeforeTheSession) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  auto qr = h.new_qr();
  // An injected fault stays armed until clear_faults(), and it hits only writes to keys that start
  // with this prefix. Reads and other writes go on working.
  h.store->inject({FakeSecretStore::Op::put, testing::key_prefix("paired_devices"),
                   storage::StorageError::backend("keyring locked")});
  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr.port));
  auto shook = phone.handshake(qr.desktop_static, qr.psk);
  // Succeeds in spite of the fault, because nothing is written to the store during the handshake.
  // The failing write comes after the device_info frame below.
  ASSERT_TRUE(shook);
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r"}}));
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_EQ(h.count("device:online"), 0u);
  ASSERT_TRUE(h.wait_event("pairing:failed"));
  EXPECT_EQ(h.payload("pairing:failed")["reason"], "handshake_failed");
  EXPECT_EQ(h.count("pairing:fingerprint_ready"), 0u);
  // Whichever of the writes comes first, no phone key may be left without a device row to go with
  // it.
  for (const auto& [key, value] : h.store->entries()) EXPECT_FALSE(key.starts_with("peer_psk_v1:")) << key;
  // The second half of the test connects with this same code, so the failure must leave it
  // pending.
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing));
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->qr_consumed_at));
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->unconfirmed_pairing_device));

  // A failing key write is the same.
  h.store->clear_faults();
  // Now the device list can be written but the phone's key cannot, so the roll-back is tested from
  // the other write.
  h.store->inject(
      {FakeSecretStore::Op::put, testing::key_prefix("peer_psk_v1:"), storage::StorageError::backend("x")});
  TestPhone again;
  ASSERT_TRUE(again.connect("127.0.0.1", qr.port));
  ASSERT_TRUE(again.handshake(qr.desktop_static, qr.psk));
  ASSERT_TRUE(again.send_json({{"type", "device_info"}, {"request_id", "r"}}));
  EXPECT_TRUE(again.wait_closed());
  // One pairing:failed was already seen for the first phone. The 2 asks for the second one,
  // otherwise the wait would be met by the old event.
  ASSERT_TRUE(h.wait_event("pairing:failed", 2));
  EXPECT_FALSE(h.store->raw(peer_store::kUnconfirmedPeersKey));
  EXPECT_TRUE(h.devices().empty());
  EXPECT_TRUE(BridgeHarness::read_cell(h.state->pending_pairing));
}

// A known phone must be refused while the desktop cannot tell whether it was revoked. The refusal
// must not look like a revocation or count against the phone's address, since the fault lies with
// the store.
TEST(BridgeSession, UnreadableRevocationListClosesBeforeTheReply) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone phone;
  h.pair(phone);
  h.confirm_pairing();
  // Later connections use this key from the pairing instead of the one in the QR code. It is read
  // before close() and used for every reconnection below.
  const auto key = phone.long_lived_psk();
  phone.close();
  ASSERT_TRUE(h.wait_event("device:offline"));

  h.store->inject({FakeSecretStore::Op::get, testing::key_prefix("revoked_peer_fingerprints"),
                   storage::StorageError::backend("keyring locked")});
  testing::LogCapture logs;
  for (int i = 0; i < 4; ++i) {  // more than the rate limit would allow if these counted
    TestPhone again(phone.identity());
    ASSERT_TRUE(again.connect("127.0.0.1", h.port));
    auto shook = again.handshake(h.state->static_keypair->public_key, key);
    ASSERT_FALSE(shook);
    // "closed" means that the desktop hung up without answering. A reply that the phone could not
    // read would give "bad reply", as in the wrong-key test.
    EXPECT_EQ(shook.error().reason, "closed");
  }
  EXPECT_EQ(logs.count("bridge: revocation list unreadable; refusing the connection"), 4u);
  EXPECT_FALSE(logs.has("bridge: handshake rate limit tripped for source ip"));
  EXPECT_EQ(h.count("pairing:revoked_peer_blocked"), 0u);

  h.store->clear_faults();
  // Same identity and same key, straight after four refusals: it gets in only if those attempts
  // left neither a revocation nor a rate limit behind.
  TestPhone back(phone.identity());
  ASSERT_TRUE(back.connect("127.0.0.1", h.port));
  EXPECT_TRUE(back.handshake(h.state->static_keypair->public_key, key));
}

TEST(BridgeSession, NinthPhoneIsToldThereIsNoRoom) {
  BridgeHarness h;
  std::vector<network::paired_devices::PairedDevice> eight;
  for (int i = 0; i < 8; ++i) {
    network::paired_devices::PairedDevice d;
    d.id = fmt::format("d{}", i);
    d.fingerprint = crypto::fingerprint(crypto::StaticKeypair::generate()->public_key);
    // Version 2 marks a row already bound to a fingerprint. A version 1 row could be claimed by a
    // connecting phone, as the legacy test below shows.
    d.fingerprint_version = 2;
    eight.push_back(d);
  }
  // Saved before start(), so the core boots with all eight places taken.
  ASSERT_TRUE(network::paired_devices::PAIRED_DEVICES.save(*h.store, eight));
  ASSERT_TRUE(h.start());
  auto qr = h.new_qr();
  TestPhone ninth;
  ASSERT_TRUE(ninth.connect("127.0.0.1", qr.port));
  ASSERT_TRUE(ninth.handshake(qr.desktop_static, qr.psk));
  // Told once its first frame has proven the code.
  ASSERT_TRUE(ninth.send_json({{"type", "device_info"}, {"request_id", "r"}}));
  auto told = ninth.read_json();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->dump(), error_json("too_many_paired_devices"));
  EXPECT_TRUE(ninth.wait_closed());
  ASSERT_TRUE(h.wait_event("pairing:failed"));
  EXPECT_EQ(h.payload("pairing:failed")["reason"], "too_many_paired_devices");
  // Compares whole rows, so the test also fails if a device was pushed out to make room or if a
  // row was changed.
  EXPECT_EQ(h.devices(), eight);
  // Unlike a failed handshake, a full list uses up the code: the pending pairing is gone and the
  // phone needs a new one.
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->pending_pairing));
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->unconfirmed_pairing_device));
  for (const auto& [key, value] : h.store->entries()) EXPECT_FALSE(key.starts_with("peer_psk_v1:")) << key;
  EXPECT_FALSE(h.store->raw(peer_store::kUnconfirmedPeersKey));
}

TEST(BridgeSession, LegacyRowIsBoundToTheKeyThatProvedItself) {
  BridgeHarness h;
  crypto::Key32 legacy_key{};
  legacy_key.fill(0x11);
  network::paired_devices::PairedDevice legacy;
  legacy.id = "legacy";
  // A version 1 row without a fingerprint: the only thing that ties a phone to it is the key
  // stored under its id in the next lines.
  legacy.fingerprint_version = 1;
  ASSERT_TRUE(network::paired_devices::PAIRED_DEVICES.save(*h.store, std::vector{legacy}));
  h.store->set_raw(peer_store::peer_psk_key("legacy"), crypto::base64::encode(legacy_key));
  ASSERT_TRUE(h.start());

  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", h.port));
  ASSERT_TRUE(phone.handshake(h.state->static_keypair->public_key, legacy_key));
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}}));
  // The row is rewritten after the first frame, not during the handshake, so the test has to poll
  // for the change.
  ASSERT_TRUE(testing::eventually([&] { return h.devices().at(0).fingerprint_version == 2; }));
  EXPECT_EQ(h.devices().at(0).fingerprint, phone.fingerprint());
  phone.close();
  ASSERT_TRUE(h.wait_event("device:offline"));

  // From now on only that key is this device.
  TestPhone other;
  ASSERT_TRUE(other.connect("127.0.0.1", h.port));
  // This phone holds the right shared key but has its own identity. The row now carries the first
  // phone's fingerprint, so the key alone is no longer enough.
  EXPECT_FALSE(other.handshake(h.state->static_keypair->public_key, legacy_key, 3s));
}

TEST(BridgeSession, ExpiresAtTheFrameLimitAfterWhatIsQueued) {
  auto endpoints = testing::short_endpoints();
  // Counts frames from the phone, not replies: the flood's three tokens do not bring the limit
  // closer. Three frames are served and the fourth ends the session.
  endpoints.session_max_frames = 3;
  Recorder recorder;
  BridgeHarness h(endpoints, recorder.dispatcher());
  ASSERT_TRUE(h.start());
  TestPhone phone;
  h.pair(phone);  // frame 1
  h.confirm_pairing();
  ASSERT_TRUE(phone.send_json({{"type", "echo"}}));             // frame 2
  ASSERT_TRUE(phone.send_json({{"type", "flood"}, {"n", 3}}));  // frame 3
  ASSERT_TRUE(phone.send_json({{"type", "echo"}}));             // frame 4: not decrypted
  std::vector<std::string> got;
  while (auto m = phone.read_json(5s)) got.push_back(m->dump());
  // One echoed, three tokens and the final error. The loop stops when read_json() returns nothing,
  // here because the desktop has closed the connection.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], R"({"type":"echoed"})");
  EXPECT_EQ(got[3], R"({"i":2,"type":"token"})");
  // The error comes last because it waits behind the replies already queued. Sent ahead of them,
  // it would cost the phone tokens it had been promised.
  EXPECT_EQ(got[4], error_json("session_expired"));
  EXPECT_TRUE(phone.wait_closed());
  // The fourth frame's echo is missing, so the limit is applied before the dispatcher is called.
  // The device_info is the one sent by pair().
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"device_info", "echo", "flood"}));
  ASSERT_TRUE(h.wait_event("device:offline"));
}

TEST(BridgeSession, ExpiresByAgeOnlyWhenAFrameArrives) {
  auto endpoints = testing::short_endpoints();
  endpoints.session_max_age = std::chrono::seconds(1);
  BridgeHarness h(endpoints);
  ASSERT_TRUE(h.start());
  TestPhone phone;
  h.pair(phone);
  // Read here so that the next read_json() returns the expiry error and not this older reply.
  ASSERT_TRUE(phone.read_until_type("device_info_reply"));  // the pairing's own request
  // Half a second past the one-second age, so the session is already too old when the idle check
  // below finds it open.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(phone.wait_closed(100ms));  // idle: still open
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}}));
  auto told = phone.read_json();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->dump(), error_json("session_expired"));
  EXPECT_TRUE(phone.wait_closed());
}

TEST(BridgeSession, HandlerFillingTheQueueDoesNotStallTheSession) {
  Recorder recorder;
  BridgeHarness h(testing::short_endpoints(), recorder.dispatcher());
  ASSERT_TRUE(h.start());
  TestPhone phone;
  h.pair(phone);
  // All 500 messages are pushed within a single dispatcher call. If the session wrote only after
  // the handler returned, a bounded queue would fill up and each side would wait for the other.
  ASSERT_TRUE(phone.send_json({{"type", "flood"}, {"n", 500}}));
  for (int i = 0; i < 500; ++i) {
    auto m = phone.read_json();
    ASSERT_TRUE(m) << "message " << i;
    // The index shows that none was lost, repeated or put out of order while the handler waited
    // for room.
    ASSERT_EQ((*m)["i"], i);
  }
  // The session still answers afterwards.
  ASSERT_TRUE(phone.send_json({{"type", "echo"}}));
  EXPECT_TRUE(phone.read_until_type("echoed"));
}

TEST(BridgeSession, MalformedPlaintextEndsTheSessionAndTheDeviceGoesOffline) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  TestPhone phone;
  const auto id = h.pair(phone);
  h.confirm_pairing();
  // Sent through the session's encryption, so it decrypts properly and fails only as JSON. The
  // damaged-frame test covers the step before that.
  ASSERT_TRUE(phone.send_plaintext("this is not JSON"));
  EXPECT_TRUE(phone.wait_closed());
  ASSERT_TRUE(h.wait_event("device:offline"));
  EXPECT_EQ(h.payload("device:offline")["device_id"], id);
  // Polled because the log line may be written after the offline event has been seen.
  ASSERT_TRUE(testing::eventually([&] { return logs.has("bridge connection ended"); }));
  EXPECT_EQ(logs.field_of("bridge connection ended", "error"), "malformed JSON frame");
  EXPECT_FALSE(h.devices().at(0).online);
}

TEST(BridgeSession, DamagedFrameEndsTheSession) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  TestPhone phone;
  h.pair(phone);
  // Forty bytes is longer than the 16-byte tag, so the frame is not refused for its length: it
  // fails because the tag does not match.
  ASSERT_TRUE(phone.send_raw_frame(std::vector<std::uint8_t>(40, 0xab)));
  EXPECT_TRUE(phone.wait_closed());
  ASSERT_TRUE(testing::eventually([&] { return logs.has("bridge decrypt failed; closing"); }));
}

TEST(BridgeSession, PresenceFollowsTheLastSessionOfADevice) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone first;
  const auto id = h.pair(first);
  h.confirm_pairing();
  // Reusing the identity gives the same static key, so the desktop takes this as a second session
  // of the same device and not as a new phone.
  TestPhone second(first.identity());
  ASSERT_TRUE(second.connect("127.0.0.1", h.port));
  ASSERT_TRUE(second.handshake(h.state->static_keypair->public_key, first.long_lived_psk()));
  // Its session opens once its first frame proves the key.
  ASSERT_TRUE(second.send_json({{"type", "device_info"}, {"request_id", "second"}}));
  ASSERT_TRUE(
      testing::eventually([&] { return BridgeHarness::read_cell(h.state->device_session_counts)[id] == 2; }));
  // Online and offline events mark the change between no session and one. Going from one session
  // to two adds neither an event nor a second peer in the status.
  EXPECT_EQ(h.count("device:online"), 1u);
  ASSERT_EQ(h.run(h.bridge->status_snapshot()).peers.size(), 1u);

  first.close();
  ASSERT_TRUE(
      testing::eventually([&] { return BridgeHarness::read_cell(h.state->device_session_counts)[id] == 1; }));
  EXPECT_EQ(h.count("device:offline"), 0u);
  EXPECT_EQ(h.run(h.bridge->status_snapshot()).state, ConnectionState::connected);
  second.close();
  ASSERT_TRUE(h.wait_event("device:offline"));
  ASSERT_TRUE(testing::eventually(
      [&] { return h.run(h.bridge->status_snapshot()).state == ConnectionState::waiting_for_peer; }));
  // wait_event() returns at the first offline event. The pause gives a wrong second one time to
  // show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.count("device:offline"), 1u);
}

TEST(BridgeSession, UnconfirmedPhoneWithTwoSessionsStaysPaired) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone first;
  const auto id = h.pair(first);  // not confirmed
  TestPhone second(first.identity());
  ASSERT_TRUE(second.connect("127.0.0.1", h.port));
  ASSERT_TRUE(second.handshake(h.state->static_keypair->public_key, first.long_lived_psk()));
  // Its session opens once its first frame proves the key.
  ASSERT_TRUE(second.send_json({{"type", "device_info"}, {"request_id", "second"}}));
  ASSERT_TRUE(
      testing::eventually([&] { return BridgeHarness::read_cell(h.state->device_session_counts)[id] == 2; }));

  first.close();
  // The unconfirmed mark goes away when the first session ends, although the user confirmed
  // nothing. The device is kept because its other session is still open.
  ASSERT_TRUE(
      testing::eventually([&] { return !BridgeHarness::read_cell(h.state->unconfirmed_pairing_device); }));
  ASSERT_TRUE(
      testing::eventually([&] { return BridgeHarness::read_cell(h.state->device_session_counts)[id] == 1; }));
  EXPECT_EQ(h.devices().size(), 1u);
  second.close();
  ASSERT_TRUE(h.wait_event("device:offline"));
  // With the mark cleared, the end of the last session is an ordinary disconnect and no longer
  // undoes the pairing.
  EXPECT_EQ(h.devices().size(), 1u);
}

TEST(BridgeSession, EndingRaisesTheCancelFlagsOfItsGenerations) {
  Recorder recorder;
  BridgeHarness h(testing::short_endpoints(), recorder.dispatcher());
  ASSERT_TRUE(h.start());
  TestPhone phone;
  h.pair(phone);
  // Two request ids give two flags, so the test can tell a session that cancels all its
  // generations from one that cancels only one.
  ASSERT_TRUE(phone.send_json({{"type", "watch"}, {"request_id", "g1"}}));
  ASSERT_TRUE(phone.send_json({{"type", "watch"}, {"request_id", "g2"}}));
  ASSERT_TRUE(testing::eventually([&] { return recorder.seen().size() == 3; }));
  EXPECT_FALSE(recorder.flags[0]->load());
  phone.close();
  ASSERT_TRUE(testing::eventually([&] { return recorder.flags[0]->load() && recorder.flags[1]->load(); }));
}

TEST(BridgeSession, DesktopClosesEverySessionOfOneDevice) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  TestPhone first;
  const auto id = h.pair(first);
  h.confirm_pairing();
  TestPhone second(first.identity());
  ASSERT_TRUE(second.connect("127.0.0.1", h.port));
  ASSERT_TRUE(second.handshake(h.state->static_keypair->public_key, first.long_lived_psk()));
  // Its session opens once its first frame proves the key.
  ASSERT_TRUE(second.send_json({{"type", "device_info"}, {"request_id", "second"}}));
  TestPhone bystander;
  h.pair(bystander);
  // Waits for all three sessions, because the second one opens only after its first frame. Closing
  // earlier could miss it and return 1 instead of 2.
  ASSERT_TRUE(testing::eventually([&] { return h.bridge->open_sessions() == 3; }));

  EXPECT_EQ(h.run(h.bridge->close_device_sessions(id)), 2u);
  EXPECT_TRUE(first.wait_closed(3s));
  EXPECT_TRUE(second.wait_closed(3s));
  // Read without polling: once both phones have seen the close, the count must already be down to
  // the bystander's session.
  EXPECT_EQ(h.bridge->open_sessions(), 1u);
  EXPECT_FALSE(bystander.wait_closed(200ms));
  // An unknown device is not an error, it simply has no sessions to close.
  EXPECT_EQ(h.run(h.bridge->close_device_sessions("nobody")), 0u);
}

}  // namespace
}  // namespace quorva::network
