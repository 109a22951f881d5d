// The bridge, pairing and paired-device commands on a booted core: the bridge on a free port with a fake
// mDNS advertiser, an in-memory secret store that fails when told to, and test phones on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/noise.hpp"
#include "ipc/command_table.hpp"
#include "ipc/commands/devices.hpp"
#include "ipc/commands/pairing.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge_harness.hpp"
#include "support/recording_shell_control.hpp"

namespace quorva::ipc {
namespace {

using namespace std::chrono_literals;
using network::paired_devices::PairedDevice;
using testing::BridgeHarness;
using testing::FakeSecretStore;
using testing::TestPhone;
namespace peer_store = network::bridge::handlers::pairing::peer_store;

PairedDevice device(std::string id, std::string fingerprint, std::uint32_t version = 2) {
  PairedDevice d;
  d.id = std::move(id);
  d.display_name = "Phone " + d.id;
  d.fingerprint = std::move(fingerprint);
  d.fingerprint_version = version;
  d.last_seen_unix = 1700000000;
  return d;
}

// The phone's side of an out-of-band pairing: its first message, then the desktop's reply read back.
struct OutOfBandPhone {
  crypto::StaticKeypair identity = crypto::StaticKeypair::generate().value();
  std::optional<crypto::noise::HandshakeState> hs;

  std::string first_message_b64(const testing::QrInfo& qr) {
    hs.emplace(crypto::noise::HandshakeState::create(crypto::noise::kBridgeProtocol,
                                                     crypto::noise::Role::initiator, identity.private_key,
                                                     {.remote_static = qr.desktop_static, .psk = qr.psk})
                   .value());
    const std::string hello = R"({"hello":"phone"})";
    auto m1 = hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    return crypto::base64::encode(m1.value());
  }
  // The long-lived key the phone derives from the desktop's reply; none when the reply does not fit.
  std::optional<crypto::Key32> read_reply(const std::string& reply_b64) {
    auto reply = crypto::base64::decode(reply_b64);
    if (!reply || !hs->read_message(*reply) || !hs->is_finished()) return std::nullopt;
    return crypto::derive_device_key(hs->handshake_hash());
  }
  std::string fingerprint() const { return crypto::fingerprint(identity.public_key); }
};

class PhoneCommands : public ::testing::Test {
 protected:
  PhoneCommands() {
    ipc::CommandServices services;
    table = std::make_unique<CommandTable>(h.rt, h.state, h.app, std::move(services));
  }
  ~PhoneCommands() override { table.reset(); }

  CallAnswer call(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    testing::PendingCall pending(std::move(name), args.dump());
    EXPECT_TRUE(table->dispatch(pending.call));
    EXPECT_TRUE(pending.answered_within(20s));
    return pending.answer.get();
  }
  nlohmann::json ok(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << ": " << a.json;
    return nlohmann::json::parse(a.json);
  }
  std::string kind(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto a = call(name, args);
    if (a.ok) return "";
    auto j = nlohmann::json::parse(a.json);
    return j.is_object() ? j.value("kind", "?") : j.dump();
  }

  void set_devices(const std::vector<PairedDevice>& list) {
    ASSERT_TRUE(network::paired_devices::persist_devices(*h.store, list));
  }
  void set_key(const std::string& id) { h.store->set_raw(peer_store::peer_psk_key(id), "a2V5"); }
  bool has_key(const std::string& id) const { return h.store->raw(peer_store::peer_psk_key(id)).has_value(); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& d : h.devices()) out.push_back(d.id);
    return out;
  }
  void set_bind(std::optional<std::string> bind) { h.state->settings->write_blocking()->bridge_bind_address = bind; }
  std::optional<std::string> marker() const { return BridgeHarness::read_cell(h.state->unconfirmed_pairing_device); }

  testing::QrInfo new_code() {
    auto bundle = ok("generate_pairing_qr");
    auto qr = testing::decode_qr(bundle["payload"].get<std::string>());
    EXPECT_TRUE(qr);
    return qr.value_or(testing::QrInfo{});
  }
  // A phone that paired in band with a fresh code and sent its first frame; not confirmed yet.
  std::string pair_in_band(TestPhone& phone) {
    const auto online = h.count("device:online");
    auto qr = new_code();
    EXPECT_TRUE(phone.connect("127.0.0.1", qr.port));
    auto shook = phone.handshake(qr.desktop_static, qr.psk);
    EXPECT_TRUE(shook) << (shook ? "" : shook.error().reason);
    EXPECT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
    EXPECT_TRUE(h.wait_event("device:online", online + 1));
    return h.payload("device:online", online)["device_id"].get<std::string>();
  }

  BridgeHarness h;
  std::unique_ptr<CommandTable> table;
};

TEST(SanitiseDisplayName, CleansLikeTheStoredName) {
  const std::string nbsp = "\u00A0", ls = "\u2028";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Anna" + nbsp + nbsp + "Phone" + ls + " ", "Anna Phone"},
      {" \t\r\n ", ""},
      {"a\u0085b", "a b"},            // NEL is white space
      {"a\u0081b", "a\u0081b"},       // other C1 controls stay
      {"a\x01\x7f" "b\u2029c", "abc"},  // C0, DEL and the separators go without a space
      {"Zo\u00EB", "Zo\u00EB"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(64, 'y'), std::string(64, 'y')},
      {std::string(63, 'z') + "  tail", std::string(63, 'z') + " "},  // the cut is not trimmed again
      {std::string(63, 'z') + "\u00E9\u00E9", std::string(63, 'z') + "\u00E9"},  // letters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(commands::devices::sanitise_display_name(c.in), c.out) << c.in;
}

TEST_F(PhoneCommands, BridgeStartStopAndStatus) {
  auto idle = ok("bridge_status");
  EXPECT_EQ(idle, nlohmann::json::parse(R"({"state":"idle","peer_display_name":null,"peers":[],)"
                                        R"("pairing":{"available":true,"reason":null,"notice":null}})"));
  testing::LogCapture logs;
  EXPECT_EQ(ok("start_bridge")["state"], "waiting_for_peer");
  EXPECT_EQ(logs.field_of("start_bridge invoked", "had_listener"), "false");
  EXPECT_TRUE(logs.has("start_bridge completed"));
  logs.clear();
  EXPECT_EQ(ok("start_bridge")["state"], "waiting_for_peer");
  EXPECT_EQ(logs.field_of("start_bridge invoked", "had_listener"), "true");

  TestPhone phone;
  const auto id = pair_in_band(phone);
  ASSERT_TRUE(testing::eventually([&] { return ok("bridge_status")["state"] == "connected"; }));
  auto status = ok("bridge_status");
  EXPECT_EQ(status["peer_display_name"], "Paired device");
  ASSERT_EQ(status["peers"].size(), 1u);
  EXPECT_EQ(status["peers"][0]["device_id"], id);
  EXPECT_EQ(ok("start_bridge")["state"], "connected");

  EXPECT_EQ(ok("stop_bridge")["state"], "idle");
  EXPECT_EQ(ok("stop_bridge")["state"], "idle");

  // An address this host does not have: an answer, not an error.
  set_bind("192.0.2.77");
  logs.clear();
  const auto failed = ok("start_bridge");
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["pairing"], nlohmann::json::parse(R"({"available":false,"reason":"link_failed","notice":null})"));
  EXPECT_TRUE(logs.has("start_bridge failed"));
}

TEST_F(PhoneCommands, QrCodeCarriesTheBoundPortAndTheConfiguredAddress) {
  // The setting may name another port until a restart; the phone must reach the one bound.
  h.state->settings->write_blocking()->backend_port = static_cast<std::uint16_t>(h.port == 1 ? 2 : 1);
  auto bundle = ok("generate_pairing_qr");
  EXPECT_EQ(bundle["ttl_seconds"], 60);
  const auto now = peer_store::unix_now();
  EXPECT_GE(bundle["expires_at_unix"].get<std::uint64_t>(), now + 59);
  EXPECT_LE(bundle["expires_at_unix"].get<std::uint64_t>(), now + 60);
  EXPECT_EQ(bundle["fingerprint"], crypto::fingerprint(h.state->static_keypair->public_key));
  auto qr = testing::decode_qr(bundle["payload"].get<std::string>());
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->port, h.port);
  ASSERT_TRUE(h.wait_event("pairing:waiting"));
  auto waiting = h.payload("pairing:waiting");
  EXPECT_EQ(waiting["payload"], bundle["payload"]);
  EXPECT_EQ(waiting["expires_at_unix"], bundle["expires_at_unix"]);

  // Listening on one configured address: that address is where the phone goes.
  ok("stop_bridge");
  set_bind("127.0.0.1");
  qr = testing::decode_qr(ok("generate_pairing_qr")["payload"].get<std::string>());
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->lan_host, "127.0.0.1");
  EXPECT_EQ(qr->port, h.port);
}

TEST_F(PhoneCommands, BridgeThatCannotStartKeepsTheEarlierCode) {
  h.new_qr();
  const auto earlier = BridgeHarness::read_cell(h.state->pending_pairing).value().bundle;
  set_bind("192.0.2.77");
  EXPECT_EQ(kind("generate_pairing_qr"), "io_error");
  EXPECT_EQ(BridgeHarness::read_cell(h.state->pending_pairing).value().bundle, earlier);
  EXPECT_EQ(h.count("pairing:waiting"), 0u);
}

TEST_F(PhoneCommands, OnlyTheLatestCodeAdmitsAPhone) {
  auto first = new_code();
  auto second = new_code();
  TestPhone late;
  ASSERT_TRUE(late.connect("127.0.0.1", first.port));
  EXPECT_FALSE(late.handshake(first.desktop_static, first.psk, 3s));
  // The bridge cannot tell the key apart before its reply; nothing is taken before a phone proves the code.
  late.close();
  ASSERT_TRUE(testing::eventually([&] {
    return BridgeHarness::read_cell(h.state->pending_pairing).has_value() &&
           !BridgeHarness::read_cell(h.state->qr_consumed_at).has_value();
  }));
  EXPECT_TRUE(h.devices().empty());

  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", second.port));
  ASSERT_TRUE(phone.handshake(second.desktop_static, second.psk));
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(h.wait_event("pairing:fingerprint_ready"));
  EXPECT_EQ(h.devices().size(), 1u);
}

TEST_F(PhoneCommands, CancelAndNewCodeRemoveTheUnconfirmedPhoneAndEndItsSession) {
  TestPhone phone;
  const auto id = pair_in_band(phone);
  EXPECT_EQ(marker(), id);
  ok("generate_pairing_qr");
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_TRUE(h.devices().empty());
  EXPECT_FALSE(has_key(id));
  EXPECT_TRUE(h.revoked().empty());

  TestPhone other;
  const auto other_id = pair_in_band(other);
  EXPECT_EQ(ok("cancel_pairing"), nullptr);
  EXPECT_TRUE(other.wait_closed());
  EXPECT_TRUE(h.devices().empty());
  EXPECT_FALSE(has_key(other_id));
  EXPECT_TRUE(h.revoked().empty());
  EXPECT_EQ(h.payload("pairing:failed", h.count("pairing:failed") - 1)["reason"], "cancelled");
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->pending_pairing));

  // A confirmed phone is not the pairing's to take back.
  TestPhone kept;
  const auto kept_id = pair_in_band(kept);
  ok("confirm_pairing", {{"deviceId", kept_id}, {"initiatorMessageB64", ""}});
  ok("cancel_pairing");
  ok("generate_pairing_qr");
  EXPECT_EQ(ids(), std::vector<std::string>{kept_id});
  EXPECT_TRUE(kept.send_json({{"type", "device_info"}}));
  EXPECT_FALSE(kept.wait_closed(500ms));
}

// The window's page went away (its web process ended) with the pairing dialog on it.
TEST_F(PhoneCommands, AnEndedPageCancelsOnlyAPairingUnderWay) {
  const auto ended = [&] {
    return boost::asio::co_spawn(h.rt.executor(), commands::pairing::cancel_pairing_under_way(*h.state),
                                 boost::asio::use_future)
        .get();
  };
  // Nothing under way: nothing is said to the page.
  EXPECT_FALSE(ended());
  EXPECT_EQ(h.count("pairing:failed"), 0u);

  // A code on screen is withdrawn.
  new_code();
  EXPECT_TRUE(ended());
  EXPECT_FALSE(BridgeHarness::read_cell(h.state->pending_pairing));
  ASSERT_EQ(h.count("pairing:failed"), 1u);
  EXPECT_EQ(h.payload("pairing:failed", 0)["reason"], "cancelled");

  // A phone waiting for the comparison the page showed does not stay paired, and its session ends.
  TestPhone phone;
  const auto id = pair_in_band(phone);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_TRUE(h.devices().empty());
  EXPECT_FALSE(has_key(id));
  EXPECT_FALSE(marker());

  // A confirmed phone is not the pairing's, and stays connected.
  TestPhone kept;
  const auto kept_id = pair_in_band(kept);
  ok("confirm_pairing", {{"deviceId", kept_id}, {"initiatorMessageB64", ""}});
  const auto said = h.count("pairing:failed");
  EXPECT_FALSE(ended());
  EXPECT_EQ(h.count("pairing:failed"), said);
  EXPECT_EQ(ids(), std::vector<std::string>{kept_id});
  EXPECT_TRUE(kept.send_json({{"type", "device_info"}}));
  EXPECT_FALSE(kept.wait_closed(500ms));
}

TEST_F(PhoneCommands, PhonePairingWithTheNewCodeWhileItIsMadeIsKept) {
  // The phone pairs from inside the command, as soon as the new code is announced.
  std::optional<std::string> paired;
  TestPhone phone;
  std::atomic<bool> armed = false;
  h.app->set_before_emit([&](std::string_view event, const std::string& payload) {
    if (event != "pairing:waiting" || !armed.exchange(false)) return;
    // The command waits here, on its own thread, while the phone pairs from another.
    std::thread pairing([&] {
      auto qr = testing::decode_qr(nlohmann::json::parse(payload)["payload"].get<std::string>());
      if (!qr || !phone.connect("127.0.0.1", qr->port)) return;
      auto shook = phone.handshake(qr->desktop_static, qr->psk);
      if (!shook) ADD_FAILURE() << shook.error().reason;
      // The pairing is stored once the phone's first frame proves the code.
      if (shook && !phone.send_json({{"type", "device_info"}})) ADD_FAILURE() << "first frame not sent";
      if (shook && testing::eventually([&] { return marker().has_value(); })) paired = marker();
    });
    pairing.join();
  });
  TestPhone earlier;
  const auto earlier_id = pair_in_band(earlier);  // unconfirmed with the old code
  armed = true;
  ok("generate_pairing_qr");
  ASSERT_TRUE(paired);
  EXPECT_NE(*paired, earlier_id);
  EXPECT_EQ(marker(), paired);
  // The mark comes just before the row is stored: wait for the row.
  EXPECT_TRUE(testing::eventually([&] { return ids() == std::vector<std::string>{*paired}; }));
  EXPECT_EQ(ids(), std::vector<std::string>{*paired});
  EXPECT_TRUE(earlier.wait_closed());
  EXPECT_TRUE(phone.send_json({{"type", "device_info"}}));
  EXPECT_FALSE(phone.wait_closed(500ms));
  h.app->set_before_emit({});
}

TEST_F(PhoneCommands, AbortRemovesRevokesAndDisconnects) {
  TestPhone phone;
  const auto id = pair_in_band(phone);
  EXPECT_EQ(ok("abort_pairing", {{"deviceId", id}}), nullptr);
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_TRUE(h.devices().empty());
  EXPECT_FALSE(has_key(id));
  EXPECT_EQ(h.revoked(), std::vector<std::string>{phone.fingerprint()});
  EXPECT_FALSE(marker());
  EXPECT_EQ(h.payload("pairing:failed", h.count("pairing:failed") - 1)["reason"], "fingerprint_mismatch");
}

TEST_F(PhoneCommands, AbortByTheStoredRows) {
  struct Case {
    std::string name;
    std::vector<PairedDevice> stored;
    std::string id;
    std::vector<std::string> left;
    std::vector<std::string> revoked;
  } cases[] = {
      {"empty id", {device("a", "AA:AA:AA:AA")}, "", {"a"}, {}},
      {"unknown id", {device("a", "AA:AA:AA:AA")}, "b", {"a"}, {}},
      {"version 1", {device("a", "AA:AA:AA:AA", 1), device("b", "BB:BB:BB:BB")}, "a", {"b"}, {}},
      // Both rows go; the first keyed row's fingerprint is revoked, and no other row sharing it.
      {"doubled id",
       {device("a", "", 2), device("c", "CC:CC:CC:CC"), device("a", "AA:AA:AA:AA"), device("a", "DD:DD:DD:DD")},
       "a",
       {"c"},
       {"AA:AA:AA:AA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.store->set_raw("revoked_peer_fingerprints", "[]");
    set_devices(c.stored);
    const auto events = h.count("pairing:failed");
    EXPECT_EQ(ok("abort_pairing", {{"deviceId", c.id}}), nullptr);
    EXPECT_EQ(ids(), c.left);
    EXPECT_EQ(h.revoked(), c.revoked);
    EXPECT_EQ(h.count("pairing:failed"), events + 1);
  }
}

// The phone awaiting confirmation is the one turned down, whatever id the window sends: it goes with its key
// and its connection, while the named id is handled as before (a stored one removed and revoked).
TEST_F(PhoneCommands, AbortAlsoTakesTheUnconfirmedPhone) {
  struct Case {
    std::string id;
    std::vector<std::string> left;
    std::vector<std::string> revoked;
  } cases[] = {
      {"", {"a"}, {}},
      {"unknown", {"a"}, {}},
      {"a", {}, {"AA:AA:AA:AA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    h.store->set_raw("revoked_peer_fingerprints", "[]");
    set_devices({device("a", "AA:AA:AA:AA")});
    set_key("a");
    TestPhone phone;
    const auto id = pair_in_band(phone);
    ASSERT_EQ(marker(), id);
    EXPECT_EQ(ok("abort_pairing", {{"deviceId", c.id}}), nullptr);
    EXPECT_TRUE(phone.wait_closed());
    EXPECT_EQ(ids(), c.left);
    EXPECT_FALSE(has_key(id));
    EXPECT_EQ(has_key("a"), c.id != "a");
    EXPECT_EQ(h.revoked(), c.revoked);
    EXPECT_FALSE(marker());
    EXPECT_EQ(h.payload("pairing:failed", h.count("pairing:failed") - 1)["reason"], "fingerprint_mismatch");
  }
}

TEST_F(PhoneCommands, RemoveTakesGhostRowsAndEndsTheSession) {
  TestPhone phone;
  const auto id = pair_in_band(phone);
  ok("confirm_pairing", {{"deviceId", id}, {"initiatorMessageB64", ""}});
  const auto key = phone.long_lived_psk();
  // Two older rows of the same key under other ids, and an unrelated phone.
  auto rows = h.devices();
  rows.push_back(device("ghost-1", phone.fingerprint()));
  rows.push_back(device("other", "0A:0B:0C:0D"));
  rows.push_back(device("ghost-2", phone.fingerprint()));
  set_devices(rows);
  for (auto g : {"ghost-1", "ghost-2", "other"}) set_key(g);

  testing::LogCapture logs;
  EXPECT_EQ(ok("remove_paired_device", {{"id", id}}), nullptr);
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_EQ(ids(), std::vector<std::string>{"other"});
  EXPECT_FALSE(has_key(id));
  EXPECT_FALSE(has_key("ghost-1"));
  EXPECT_FALSE(has_key("ghost-2"));
  EXPECT_TRUE(has_key("other"));
  EXPECT_EQ(h.revoked(), std::vector<std::string>{phone.fingerprint()});
  EXPECT_EQ(logs.field_of("B-10: dropped ghost paired-device rows that shared the removed peer's fingerprint",
                          "collapsed"),
            "2");

  // Its key is gone: the phone cannot come back with it.
  TestPhone returning(phone.identity());
  ASSERT_TRUE(returning.connect("127.0.0.1", h.port));
  EXPECT_FALSE(returning.handshake(h.state->static_keypair->public_key, key, 3s));

  // A second removal finds nothing and revokes nothing again.
  EXPECT_EQ(ok("remove_paired_device", {{"id", id}}), nullptr);
  EXPECT_EQ(h.revoked().size(), 1u);
  EXPECT_EQ(ok("list_revoked_peers"), nlohmann::json::array({phone.fingerprint()}));
  EXPECT_EQ(ok("unrevoke_peer", {{"fingerprint", phone.fingerprint()}}), true);
  EXPECT_EQ(ok("list_revoked_peers"), nlohmann::json::array());
}

// A phone removed while its pairing is being stored, before its session has opened, is disconnected all
// the same, and nothing it sent is answered.
TEST_F(PhoneCommands, APhoneRemovedBeforeItsSessionOpensIsDisconnected) {
  struct Case {
    std::string command;
    std::string id_key;  // where the command takes the phone's id; empty: it names none
  } cases[] = {
      {"abort_pairing", "deviceId"},
      {"remove_paired_device", "id"},
      {"cancel_pairing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto online = h.count("device:online");
    std::atomic<bool> armed = true;
    std::promise<CallAnswer> answered;
    h.app->set_before_emit([&](std::string_view event, const std::string& payload) {
      if (event != "pairing:fingerprint_ready" || !armed.exchange(false)) return;
      // The admission waits here, on its own thread: the phone's row and key are stored, its session is not
      // open yet.
      nlohmann::json args = nlohmann::json::object();
      if (!c.id_key.empty()) args[c.id_key] = nlohmann::json::parse(payload)["device_id"];
      answered.set_value(call(c.command, args));
    });
    TestPhone phone;
    auto qr = new_code();
    ASSERT_TRUE(phone.connect("127.0.0.1", qr.port));
    ASSERT_TRUE(phone.handshake(qr.desktop_static, qr.psk));
    ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
    EXPECT_FALSE(phone.read_json()) << "the removed phone was answered";
    EXPECT_TRUE(phone.wait_closed());
    h.app->set_before_emit({});
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(answer.get().ok);
    EXPECT_TRUE(h.devices().empty());
    // A removal that leaves the mark has it cleared as the session ends, a moment after the socket closes.
    EXPECT_TRUE(testing::eventually([&] { return !marker(); }));
    EXPECT_EQ(h.count("device:online"), online);
  }
}

TEST_F(PhoneCommands, ResetForgetsEveryPhoneButNotTheBlockedKeys) {
  TestPhone phone;
  const auto id = pair_in_band(phone);
  ok("confirm_pairing", {{"deviceId", id}, {"initiatorMessageB64", ""}});
  auto rows = h.devices();
  rows.push_back(device("b", "BB:BB:BB:BB"));
  set_devices(rows);
  set_key("b");
  h.store->set_raw("revoked_peer_fingerprints", R"(["CC:CC:CC:CC"])");

  EXPECT_EQ(ok("reset_paired_devices"), nullptr);
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_FALSE(h.store->raw("paired_devices"));
  EXPECT_FALSE(has_key(id));
  EXPECT_FALSE(has_key("b"));
  EXPECT_EQ(ok("list_revoked_peers"), nlohmann::json::array({"CC:CC:CC:CC"}));
  EXPECT_EQ(ok("list_paired_devices"), nlohmann::json::array());
  EXPECT_EQ(ok("reset_paired_devices"), nullptr);
}

TEST_F(PhoneCommands, ListAndRename) {
  auto a = device("a", "AA:AA:AA:AA");
  a.attestation = network::paired_devices::DeviceAttestation{"ok", "android", std::nullopt, std::nullopt, 5};
  set_devices({a, device("b", "BB:BB:BB:BB", 1)});
  const auto raw = call("list_paired_devices");
  ASSERT_TRUE(raw.ok);
  auto listed = nlohmann::ordered_json::parse(raw.json);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].dump(),
            R"({"id":"a","display_name":"Phone a","last_seen_unix":1700000000,"online":false,)"
            R"("fingerprint":"AA:AA:AA:AA","fingerprint_version":2,)"
            R"("attestation":{"verdict":"ok","platform":"android","received_unix":5}})");
  EXPECT_FALSE(listed[1].contains("attestation"));

  EXPECT_EQ(ok("rename_paired_peer", {{"deviceId", "b"}, {"newName", "  Work\u00A0\u00A0phone "}}), nullptr);
  EXPECT_EQ(h.devices()[1].display_name, "Work phone");
  EXPECT_EQ(h.devices()[1].last_seen_unix, 1700000000);
  EXPECT_EQ(kind("rename_paired_peer", {{"deviceId", "nobody"}, {"newName", " \n "}}), "invalid_input");
  EXPECT_EQ(kind("rename_paired_peer", {{"deviceId", "nobody"}, {"newName", "x"}}), "not_found");
  // Names are stored as text; the page never reads them as markup.
  EXPECT_EQ(ok("rename_paired_peer", {{"deviceId", "a"}, {"newName", "<img src=x onerror=alert(1)>"}}), nullptr);
  EXPECT_EQ(h.devices()[0].display_name, "<img src=x onerror=alert(1)>");
}

TEST_F(PhoneCommands, UnrevokeComparesExactly) {
  const std::string fp = "AB:CD:EF:01";
  h.store->set_raw("revoked_peer_fingerprints", R"(["AB:CD:EF:01"])");
  EXPECT_EQ(ok("unrevoke_peer", {{"fingerprint", "ab:cd:ef:01"}}), false);
  EXPECT_EQ(kind("unrevoke_peer", {{"fingerprint", fp + " "}}), "invalid_input");
  EXPECT_EQ(kind("unrevoke_peer", {{"fingerprint", ""}}), "invalid_input");
  EXPECT_EQ(kind("unrevoke_peer", {{"fingerprint", "AB:CD:EF:0G"}}), "invalid_input");
  EXPECT_EQ(kind("unrevoke_peer", {{"fingerprint", std::string(65, 'A')}}), "invalid_input");
  h.store->clear_calls();
  EXPECT_EQ(ok("unrevoke_peer", {{"fingerprint", std::string(64, 'A')}}), false);
  EXPECT_EQ(h.store->count(FakeSecretStore::Op::put), 0u);
  EXPECT_EQ(ok("unrevoke_peer", {{"fingerprint", fp}}), true);
  EXPECT_EQ(h.revoked(), std::vector<std::string>{});
}

TEST_F(PhoneCommands, UnreadableListIsNeverWrittenOver) {
  struct Case {
    std::string command;
    nlohmann::json args;
  } cases[] = {
      {"remove_paired_device", {{"id", "a"}}},
      {"rename_paired_peer", {{"deviceId", "a"}, {"newName", "x"}}},
      {"reset_paired_devices", nlohmann::json::object()},
      {"abort_pairing", {{"deviceId", "a"}}},
      {"list_paired_devices", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    h.store->set_raw("paired_devices", "[{\"id\":");
    set_key("a");
    const auto events = h.count("pairing:failed");
    EXPECT_EQ(kind(c.command, c.args), "storage_error");
    EXPECT_EQ(h.store->raw("paired_devices"), "[{\"id\":");
    EXPECT_TRUE(has_key("a"));
    EXPECT_TRUE(h.revoked().empty());
    EXPECT_EQ(h.count("pairing:failed"), events);
  }
  // A revocation list that cannot be read stops a removal that would revoke, before anything goes.
  for (const auto& c : {Case{"remove_paired_device", {{"id", "a"}}}, Case{"abort_pairing", {{"deviceId", "a"}}}}) {
    SCOPED_TRACE(c.command + " with the revocation list unreadable");
    set_devices({device("a", "AA:AA:AA:AA")});
    set_key("a");
    h.store->set_raw("revoked_peer_fingerprints", "[");
    EXPECT_EQ(kind(c.command, c.args), "storage_error");
    EXPECT_EQ(ids(), std::vector<std::string>{"a"});
    EXPECT_TRUE(has_key("a"));
    EXPECT_EQ(h.store->raw("revoked_peer_fingerprints"), "[");
  }
  h.store->set_raw("revoked_peer_fingerprints", "[]");

  // A failed read of the store itself, too.
  set_devices({device("a", "AA:AA:AA:AA")});
  h.store->inject({.op = FakeSecretStore::Op::get, .matches = testing::key_prefix("paired_devices"), .times = 1});
  EXPECT_EQ(kind("reset_paired_devices"), "storage_error");
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
}

TEST_F(PhoneCommands, OutOfBandConfirmationStoresThePhoneAndAnswersTheReply) {
  OutOfBandPhone phone;
  auto qr = new_code();
  const auto message = phone.first_message_b64(qr);
  const auto before = peer_store::unix_now();
  auto confirmed = ok("confirm_pairing", {{"deviceId", " phone 1 "}, {"initiatorMessageB64", message}});
  EXPECT_EQ(confirmed["fingerprint"], phone.fingerprint());
  EXPECT_GE(confirmed["paired_at_unix"].get<std::uint64_t>(), before);
  // The reply completes the phone's side, and both sides hold the same long-lived key.
  auto key = phone.read_reply(confirmed["response_message_b64"].get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(h.store->raw(peer_store::peer_psk_key(" phone 1 ")), crypto::base64::encode(*key));
  auto rows = h.devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, " phone 1 ");
  EXPECT_EQ(rows[0].display_name, " phone 1 ");
  EXPECT_EQ(rows[0].fingerprint, phone.fingerprint());
  EXPECT_EQ(rows[0].fingerprint_version, 2u);
  EXPECT_FALSE(rows[0].online);
  EXPECT_FALSE(rows[0].attestation);
  EXPECT_EQ(h.payload("pairing:done")["device_id"], " phone 1 ");
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", " phone 1 "}, {"initiatorMessageB64", message}}),
            "pairing_expired");

  // The phone reaches the bridge with the key it derived.
  TestPhone returning(crypto::StaticKeypair(phone.identity.public_key, phone.identity.private_key));
  ASSERT_TRUE(returning.connect("127.0.0.1", h.port));
  EXPECT_TRUE(returning.handshake(h.state->static_keypair->public_key, *key));
}

TEST_F(PhoneCommands, OutOfBandRefusals) {
  const std::string long_id(256, 'i');
  struct Case {
    std::string name;
    std::string id;
    std::function<std::string(OutOfBandPhone&, const testing::QrInfo&)> message;
    std::string kind;
    bool consumes = true;  // the code is gone afterwards
  } cases[] = {
      {"id of 257 bytes", std::string(257, 'i'), [](auto& p, auto& q) { return p.first_message_b64(q); },
       "invalid_input", false},
      {"empty id", "", [](auto& p, auto& q) { return p.first_message_b64(q); }, "invalid_input", false},
      {"tab in id", "a\tb", [](auto& p, auto& q) { return p.first_message_b64(q); }, "invalid_input", false},
      {"NEL in id", "a\u0085b", [](auto& p, auto& q) { return p.first_message_b64(q); }, "invalid_input", false},
      {"message of 8193 bytes", "m", [](auto&, auto&) { return std::string(8193, 'A'); }, "invalid_input"},
      // 8,192 bytes are decoded; they are no handshake message.
      {"message of 8192 bytes", "m", [](auto&, auto&) { return std::string(8192, 'A'); },
       "pairing_handshake_failed"},
      {"unpadded base64", "m",
       [](auto& p, auto& q) {
         auto m = p.first_message_b64(q);
         while (!m.empty() && m.back() == '=') m.pop_back();
         return m.size() % 4 == 0 ? m.substr(1) : m;
       },
       "invalid_input"},
      {"message for another desktop", "m",
       [](auto& p, auto& q) {
         auto other = q;
         other.desktop_static = crypto::StaticKeypair::generate().value().public_key;
         return p.first_message_b64(other);
       },
       "pairing_handshake_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutOfBandPhone phone;
    auto qr = new_code();
    EXPECT_EQ(kind("confirm_pairing", {{"deviceId", c.id}, {"initiatorMessageB64", c.message(phone, qr)}}), c.kind);
    EXPECT_EQ(BridgeHarness::read_cell(h.state->pending_pairing).has_value(), !c.consumes);
    EXPECT_TRUE(h.devices().empty());
  }

  // 256 bytes are accepted; after a malformed message the code is gone.
  OutOfBandPhone phone;
  auto qr = new_code();
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", long_id}, {"initiatorMessageB64", "%%%"}}), "invalid_input");
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", long_id}, {"initiatorMessageB64", phone.first_message_b64(qr)}}),
            "pairing_expired");
  qr = new_code();
  ok("confirm_pairing", {{"deviceId", long_id}, {"initiatorMessageB64", phone.first_message_b64(qr)}});
  EXPECT_EQ(ids(), std::vector<std::string>{long_id});

  // A stored id is refused before anything is written: the new key would replace that phone's.
  OutOfBandPhone second;
  qr = new_code();
  const auto key_before = h.store->raw(peer_store::peer_psk_key(long_id));
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", long_id}, {"initiatorMessageB64", second.first_message_b64(qr)}}),
            "invalid_input");
  EXPECT_EQ(h.store->raw(peer_store::peer_psk_key(long_id)), key_before);
  EXPECT_EQ(h.devices().size(), 1u);

  // A revoked phone, and one whose revocation list cannot be read.
  OutOfBandPhone revoked;
  h.store->set_raw("revoked_peer_fingerprints", nlohmann::json::array({revoked.fingerprint()}).dump());
  qr = new_code();
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", "r"}, {"initiatorMessageB64", revoked.first_message_b64(qr)}}),
            "pairing_handshake_failed");
  h.store->set_raw("revoked_peer_fingerprints", "{");
  qr = new_code();
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", "r"}, {"initiatorMessageB64", revoked.first_message_b64(qr)}}),
            "storage_error");
  EXPECT_EQ(h.devices().size(), 1u);
  EXPECT_FALSE(has_key("r"));
}

TEST_F(PhoneCommands, OutOfBandFailedWritesLeaveNoHalfPairedPhone) {
  // The key write fails: nothing listed.
  OutOfBandPhone phone;
  auto qr = new_code();
  h.store->inject({.op = FakeSecretStore::Op::put, .matches = testing::key_prefix("peer_psk_v1:"), .times = 1});
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", "p"}, {"initiatorMessageB64", phone.first_message_b64(qr)}}),
            "storage_error");
  EXPECT_TRUE(h.devices().empty());
  EXPECT_FALSE(has_key("p"));

  // The row write fails: the key goes again.
  qr = new_code();
  h.store->inject({.op = FakeSecretStore::Op::put, .matches = testing::key_prefix("paired_devices"), .times = 1});
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", "p"}, {"initiatorMessageB64", phone.first_message_b64(qr)}}),
            "storage_error");
  EXPECT_TRUE(h.devices().empty());
  EXPECT_FALSE(has_key("p"));
  EXPECT_EQ(h.count("pairing:done"), 0u);
}

TEST_F(PhoneCommands, InBandConfirmation) {
  TestPhone phone;
  const auto id = pair_in_band(phone);
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", id + "x"}, {"initiatorMessageB64", ""}}), "pairing_expired");
  EXPECT_EQ(marker(), id);
  const auto before = peer_store::unix_now();
  auto confirmed = ok("confirm_pairing", {{"deviceId", id}, {"initiatorMessageB64", ""}});
  EXPECT_TRUE(confirmed["response_message_b64"].is_null());
  EXPECT_EQ(confirmed["fingerprint"], phone.fingerprint());
  EXPECT_GE(confirmed["paired_at_unix"].get<std::uint64_t>(), before);
  EXPECT_FALSE(marker());
  EXPECT_EQ(h.payload("pairing:done")["device_id"], id);
  // Confirmed: the phone stays paired after its session ends.
  phone.close();
  ASSERT_TRUE(h.wait_event("device:offline"));
  EXPECT_EQ(ids(), std::vector<std::string>{id});

  // Marked but not listed: expired, and the mark is cleared.
  BridgeHarness::write_cell(h.state->unconfirmed_pairing_device, std::optional<std::string>("gone"));
  EXPECT_EQ(kind("confirm_pairing", {{"deviceId", "gone"}, {"initiatorMessageB64", ""}}), "pairing_expired");
  EXPECT_FALSE(marker());
  EXPECT_EQ(h.count("pairing:done"), 1u);
}

}  // namespace
}  // namespace quorva::ipc
