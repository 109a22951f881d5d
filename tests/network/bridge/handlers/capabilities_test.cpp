// "device_info" (the attestation gate, labels, claims, the capability cache) and the pairing frames
// "pair_confirm" / "pair_abort", on the real state with an in-memory key store.

#include <gtest/gtest.h>

#include <fstream>

#include "llm/server/sidecar.hpp"
#include "network/bridge/handlers/capabilities.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/bridge/handlers/pairing/revocation.hpp"
#include "network/paired_devices.hpp"
#include "support/gguf_writer.hpp"
#include "support/log_capture.hpp"
#include "handler_fixture.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;
namespace caps = network::bridge::handlers::capabilities;
using network::paired_devices::PAIRED_DEVICES;
using network::paired_devices::PairedDevice;

// The tests count this line to learn how many times capabilities were derived, so it has to match
// the logged text exactly, dash included.
constexpr std::string_view kMissLine = "bridge: device_info chat_template inferred (cache miss \u2014 derived once)";

// A refused device_info carries no request_id, even though the frame in the gate test sends "d".
// Other refused requests do echo theirs, which is why the tokenize checks spell out their own
// expected object.
const json kRefusal = {{"message", "attestation_required"}, {"type", "error"}};

// The padding goes after the finished GGUF bytes, so the header and its chat template stay the
// same while the file size changes. That lets a test replace a model with one that differs only in
// size.
std::string chatml_model(std::size_t padding = 0) {
  gguf::Writer w;
  w.kv("general.architecture", gguf::str("qwen2"));
  w.kv("general.name", gguf::str("Tiny"));
  w.kv("tokenizer.chat_template", gguf::str("{% for m in messages %}<|im_start|>{{ m.content }}<|im_end|>{% endfor %}"));
  auto bytes = w.bytes();
  bytes.append(padding, '\0');
  return bytes;
}

class DeviceHandlers : public HandlerFixture {
 protected:
  // ASSERT_TRUE returns from this helper only, not from the test that called it. Saving also
  // performs a put on the fake store, so a test that counts puts must clear the calls after
  // seeding.
  void store_devices(std::vector<PairedDevice> rows) {
    ASSERT_TRUE(PAIRED_DEVICES.save(*state_->secret_store, rows).has_value());
  }
  // The fingerprint version follows from the fingerprint: an empty one gives version 1, "fp-a"
  // gives version 2. The fixed display name lets a test see whether a label was written over it.
  static PairedDevice row(std::string id, std::string fingerprint = "") {
    PairedDevice d;
    d.id = std::move(id);
    d.display_name = "Old name";
    d.fingerprint = std::move(fingerprint);
    d.fingerprint_version = d.fingerprint.empty() ? 1 : 2;
    return d;
  }
  // Reads the list back from the store on each call, so a check sees what was persisted and not a
  // copy in memory. value() throws when the load fails, which ends the test.
  std::vector<PairedDevice> rows() { return PAIRED_DEVICES.try_load(*state_->secret_store).value(); }

  // Fills in "device_info" when the frame names no type, so json::object() is a complete bare
  // request. It takes one reply from the session, or gives a null json when none arrives, so it
  // suits only frames that are answered.
  json ask(const std::shared_ptr<TestSession>& s, json frame) {
    frame["type"] = frame.value("type", "device_info");
    EXPECT_TRUE(send(s, frame).has_value());
    auto reply = next(s);
    return reply ? *reply : json();
  }

  // Filters the events recorded so far without removing them, so counts add up within a test: a
  // second announcement is seen as size 2, not 1.
  std::vector<RecordingAppHandle::Event> events_named(std::string_view name) {
    std::vector<RecordingAppHandle::Event> out;
    for (auto& e : window_->events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  // Truncation makes a second call with the same id replace the file. The stream is a temporary
  // that closes at the end of its statement, so the bytes are on disk before the path is returned.
  std::filesystem::path add_model(const std::string& id, const std::string& bytes) {
    const auto dir = home_.app_data() / "models";
    std::filesystem::create_directories(dir);
    const auto path = dir / (id + ".gguf");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
};

// ---- the attestation gate ----

TEST_F(DeviceHandlers, OnlyAnAttestedClaimWithAPayloadPassesTheGateAndUnlocksTheSession) {
  state_->require_attested_clients->store(true);
  store_devices({row("phone-a")});
  struct Case {
    const char* name;
    std::optional<json> claim;
    bool passes;
  };
  // The refused cases must stay ahead of the passing ones. All rounds share one stored phone-a
  // row, and a pass leaves a verdict on it that would break the later check that no attestation is
  // stored. The two long payloads sit on either side of the limit: 16384 bytes pass, 16385 do not.
  const std::vector<Case> cases = {
      {"no claim", std::nullopt, false},
      {"unavailable", json{{"verdict", "unavailable"}, {"payload", "p"}}, false},
      {"capitalised", json{{"verdict", "Attested"}, {"payload", "p"}}, false},
      {"numeric verdict", json{{"verdict", 1}, {"payload", "p"}}, false},
      {"not an object", json("attested"), false},
      {"attested without payload", json{{"verdict", "attested"}}, false},
      {"payload one byte over 16 KiB", json{{"verdict", "attested"}, {"payload", std::string(16 * 1024 + 1, 'A')}}, false},
      {"payload of exactly 16 KiB", json{{"verdict", "attested"}, {"payload", std::string(16 * 1024, 'A')}}, true},
      {"attested with payload", json{{"verdict", "attested"}, {"payload", "eyJ4Ijox"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh session because a passed gate stays open for the session that passed
    // it.
    auto s = session();
    // Before any device_info, other requests are refused with their request id and run nothing.
    EXPECT_EQ(ask(s, {{"type", "tokenize"}, {"request_id", "t0"}, {"text", "abcd"}}),
              (json{{"type", "error"}, {"request_id", "t0"}, {"message", "attestation_required"}}));
    json frame = {{"request_id", "d"}, {"device_label", "Named"}};
    // The key is left out entirely for the "no claim" case, which differs from sending a claim of
    // the wrong shape, such as the plain text "attested".
    if (c.claim) frame["attestation"] = *c.claim;
    const auto reply = ask(s, frame);
    if (!c.passes) {
      EXPECT_EQ(reply, kRefusal);
      // The refused frame also carried the label "Named". The old name still standing shows that
      // the gate is checked before the label is written.
      EXPECT_EQ(rows().at(0).display_name, "Old name");
      EXPECT_FALSE(rows().at(0).attestation.has_value());
      // A refused claim must not unlock anything, so the same kind of request is tried again on
      // the same session after it.
      EXPECT_EQ(ask(s, {{"type", "tokenize"}, {"request_id", "t1"}, {"text", "abcd"}})["type"], "error");
    } else {
      EXPECT_EQ(reply["type"], "device_info_reply");
      EXPECT_EQ(rows().at(0).attestation.value().verdict, "attested");
      EXPECT_EQ(ask(s, {{"type", "tokenize"}, {"request_id", "t1"}, {"text", "abcd"}}),
                (json{{"type", "tokenize_reply"}, {"request_id", "t1"}, {"tokens", 1}}));
      // The flag belongs to that session only.
      auto other = session();
      // This frame has no text at all, yet the answer is still the gate's message, so the gate
      // comes before the request's own fields are looked at.
      EXPECT_EQ(ask(other, {{"type", "tokenize"}, {"request_id", "t2"}})["message"], "attestation_required");
    }
  }
}

TEST_F(DeviceHandlers, WithTheGateOffABareRequestGetsEverythingAndStoresNothing) {
  *state_->llm_backend->write_blocking() = nullptr;
  store_devices({row("phone-a")});
  // Seeding the row was itself a put, so the record is cleared here. Otherwise the count of zero
  // at the end could not hold.
  store_->clear_calls();
  auto s = session();
  const auto reply = ask(s, json::object());
  EXPECT_EQ(reply["type"], "device_info_reply");
  EXPECT_TRUE(reply["request_id"].is_null());
  EXPECT_EQ(reply["engine"], "none");
  EXPECT_TRUE(reply["name"].is_string());
  EXPECT_TRUE(reply["sampling"].is_null());
  // With no backend and no model active the context length is reported as 0 and not left out, so
  // the caps object keeps its full shape.
  EXPECT_EQ(reply["caps"], (json{{"max_context_tokens", 0}, {"streaming", true}, {"tools", false}, {"vision", false}}));
  EXPECT_EQ(reply["capabilities"]["capabilities_schema_version"], 1);
  EXPECT_EQ(store_->count(FakeSecretStore::Op::put), 0u);
}

TEST_F(DeviceHandlers, PairingFramesPassTheGateUnattested) {
  state_->require_attested_clients->store(true);
  auto s = session();
  EXPECT_EQ(ask(s, {{"type", "pair_confirm"}, {"request_id", "c"}}),
            (json{{"type", "pair_confirm_reply"}, {"request_id", "c"}, {"device_id", "phone-a"}}));
}

// ---- claims and labels ----

TEST(DeviceClaims, ParsedClaims) {
  struct Case {
    const char* name;
    json claim;
    std::optional<std::string> verdict;
    std::string platform;
    std::optional<std::string> reason;
  };
  // "attested" without a payload is lowered to "unavailable", and the phone's own reason "mine"
  // gives way to "missing_payload". A missing or non-text platform becomes "other". In the long
  // case 63 letters plus a two-byte é make 65 bytes; cutting at 64 would split the é, so it is
  // dropped whole and 63 bytes remain.
  const std::vector<Case> cases = {
      {"attested", {{"verdict", "attested"}, {"platform", "android"}, {"payload", "x"}}, "attested", "android", std::nullopt},
      {"no payload drops the reason", {{"verdict", "attested"}, {"reason", "mine"}}, "unavailable", "other", "missing_payload"},
      {"platform missing", {{"verdict", "unavailable"}}, "unavailable", "other", std::nullopt},
      {"platform not text", {{"verdict", "unavailable"}, {"platform", 3}}, "unavailable", "other", std::nullopt},
      {"controls leave platform and reason",
       {{"verdict", "unavailable"}, {"platform", "\x01i\nos\x7f"}, {"reason", "no\tplay\u0085"}}, "unavailable", "ios", "noplay"},
      {"long texts cut to 64 bytes",
       {{"verdict", "unavailable"}, {"platform", std::string(100, 'p')}, {"reason", std::string(63, 'r') + "\u00e9"}},
       "unavailable", std::string(64, 'p'), std::string(63, 'r')},
      {"lower case only", {{"verdict", "UNAVAILABLE"}}, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = caps::parse_attestation(c.claim);
    // An empty expected verdict means the whole claim is rejected, as for "UNAVAILABLE". Both
    // sides must agree on that before the fields are read, and the loop then skips the field
    // checks.
    ASSERT_EQ(parsed.has_value(), c.verdict.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->verdict, *c.verdict);
    EXPECT_EQ(parsed->platform, c.platform);
    EXPECT_EQ(parsed->reason, c.reason);
    EXPECT_GT(parsed->received_unix, 0);
  }
}

TEST(DeviceClaims, LabelCleaning) {
  const std::string e_acute = "\u00e9";
  std::string forty_e;
  for (int i = 0; i < 40; ++i) forty_e += e_acute;
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Forty two-byte letters are 80 bytes, and 64 of them hold exactly 32 whole letters. Tabs,
  // newlines and U+2028 count as blanks and collapse to one space, while \x01 vanishes without
  // parting the word, giving "Bob". That literal is written in two pieces because "\x01b" would be
  // read as a single hex escape.
  const std::vector<Case> cases = {
      {"blanks around, tab and newline between", "   Pixel\t\nPro  ", "Pixel Pro"},
      {"100 letters", std::string(100, 'a'), std::string(64, 'a')},
      {"two-byte letters stop past 63 bytes", forty_e, forty_e.substr(0, 64)},
      {"only controls", "\x01\x02\t\n\r\x7f", ""},
      {"line separator parts words", "Ana\u2028Bo\x01" "b", "Ana Bob"},
      {"inner runs", "a  \u3000 b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caps::sanitise_device_label(c.in), c.out);
  }
}

TEST_F(DeviceHandlers, ALabelIsStoredAndAnnouncedOnlyWhenSomethingIsLeft) {
  store_devices({row("phone-a")});
  auto s = session();
  // Every character here is a blank or a control, so the cleaned label is empty. It must neither
  // overwrite the stored name nor reach the window.
  ask(s, {{"device_label", " \t\n\x01"}});
  EXPECT_EQ(rows().at(0).display_name, "Old name");
  EXPECT_TRUE(events_named("pairing:display_name_ready").empty());

  ask(s, {{"device_label", "  Pixel\t\nPro "}});
  EXPECT_EQ(rows().at(0).display_name, "Pixel Pro");
  ASSERT_EQ(events_named("pairing:display_name_ready").size(), 1u);
  EXPECT_EQ(json::parse(events_named("pairing:display_name_ready")[0].payload),
            (json{{"device_id", "phone-a"}, {"display_name", "Pixel Pro"}}));

  // A phone that is not in the list is still announced, but nothing is written.
  store_->clear_calls();
  auto stranger = session("phone-x");
  ask(stranger, {{"device_label", "Stranger"}});
  // One event came from "Pixel Pro" and one from "Stranger", as the recorded events are not
  // cleared along with the store calls.
  EXPECT_EQ(events_named("pairing:display_name_ready").size(), 2u);
  EXPECT_EQ(store_->count(FakeSecretStore::Op::put), 0u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DeviceHandlers, AStoreFailureStillAnswers) {
  store_devices({row("phone-a")});
  // The failure is placed after the seeding, which needs a working put. The request then carries
  // both a label and a claim, and each failed write is expected to log its own line while the
  // reply still goes out.
  store_->inject({FakeSecretStore::Op::put, key_prefix("paired_devices")});
  LogCapture logs;
  auto s = session();
  const auto reply = ask(s, {{"device_label", "Pixel"}, {"attestation", {{"verdict", "unavailable"}}}});
  EXPECT_EQ(reply["type"], "device_info_reply");
  EXPECT_TRUE(logs.has("failed to patch mobile device_label"));
  EXPECT_TRUE(logs.has("failed to persist device attestation verdict"));
}

// ---- the capability cache ----

TEST_F(DeviceHandlers, CapabilitiesAreDerivedOncePerModelFileAndContextLength) {
  // Both models have identical bytes, so the derivation later counted for "beta" can only come
  // from the change of model, not from different contents.
  add_model("alpha", chatml_model());
  add_model("beta", chatml_model());
  set_active("alpha");
  LogCapture logs;
  auto s = session();

  auto reply = ask(s, json::object());
  EXPECT_EQ(logs.count(kMissLine), 1u);
  EXPECT_EQ(reply["capabilities"]["chat_template_family"], "chatml");
  const auto first_ctx = reply["caps"]["max_context_tokens"];
  EXPECT_GT(first_ctx.get<std::uint64_t>(), 0u);

  reply = ask(s, json::object());
  EXPECT_EQ(logs.count(kMissLine), 1u) << "a second request reads no header";
  EXPECT_EQ(reply["capabilities"]["chat_template_family"], "chatml");
  EXPECT_EQ(reply["caps"]["max_context_tokens"], first_ctx);

  add_model("alpha", chatml_model(4096));  // replaced: another size
  ask(s, json::object());
  EXPECT_EQ(logs.count(kMissLine), 2u);

  // The context length is part of what the cached record depends on. A changed setting therefore
  // costs a third derivation, and the new value shows up in the caps of the same reply.
  state_->settings->write_blocking()->active_runtime_config.context_length = 12'288;
  reply = ask(s, json::object());
  EXPECT_EQ(logs.count(kMissLine), 3u);
  EXPECT_EQ(reply["caps"]["max_context_tokens"], 12'288);

  set_active("beta");
  reply = ask(s, json::object());
  EXPECT_EQ(logs.count(kMissLine), 4u);
  EXPECT_EQ(reply["caps"]["vision"], false);
  // A projector named by the sidecar counts at once, without another derivation.
  const auto dir = home_.app_data() / "models";
  add_model("mmproj-beta", chatml_model());
  // The sidecar is written beside beta.gguf after the projector file it names. Vision turns true
  // while the count stays at 4, so it has to be worked out for each reply and not taken from the
  // cached record.
  llm::server::sidecar::ModelSidecar sc;
  sc.id = "beta";
  sc.mmproj_path = dir / "mmproj-beta.gguf";
  ASSERT_TRUE(llm::server::sidecar::write_sidecar(dir / "beta.gguf", sc));
  reply = ask(s, json::object());
  EXPECT_EQ(logs.count(kMissLine), 4u);
  EXPECT_EQ(reply["caps"]["vision"], true);

  // No active model: the base record, and the cache keeps what it had.
  set_active(std::nullopt);
  reply = ask(s, json::object());
  EXPECT_EQ(reply["capabilities"]["chat_template_family"], "");
  EXPECT_EQ(logs.count(kMissLine), 4u);
  // Going without a model neither derives nor clears: the single cached value is still the one
  // made for "beta", the last model that was active.
  EXPECT_EQ(state_->model_caps_cache->value.value().key.model_id, "beta");
}

TEST_F(DeviceHandlers, AFileWhoseMetadataCannotBeReadIsNeverCached) {
  const auto dir = home_.app_data() / "models";
  std::filesystem::create_directories(dir);
  // The link's target is never created, so the directory entry exists but its metadata cannot be
  // read through it. Without a size there is nothing to compare a later request against.
  std::filesystem::create_symlink(dir / "gone.bin", dir / "ghost.gguf");
  set_active("ghost");
  LogCapture logs;
  auto s = session();
  ask(s, json::object());
  ask(s, json::object());
  // Two requests give two derivations, where a readable file would have given one. The family is
  // logged as "unknown", and the phone is still answered each time.
  EXPECT_EQ(logs.count(kMissLine), 2u);
  EXPECT_EQ(logs.field_of(kMissLine, "chat_template_family"), "unknown");
  EXPECT_FALSE(state_->model_caps_cache->value.has_value());
}

// ---- pair_confirm / pair_abort ----

TEST_F(DeviceHandlers, TwoConfirmsAreBothAnsweredButOnlyTheFirstClearsTheSlot) {
  // The subscription has to exist before the first confirm, since the status frames of both
  // confirms are counted from it at the end.
  auto peers = state_->peer_broadcast.subscribe();
  *state_->unconfirmed_pairing_device->lock_blocking() = "phone-a";
  auto s = session();
  EXPECT_EQ(ask(s, {{"type", "pair_confirm"}, {"request_id", "c1"}})["device_id"], "phone-a");
  EXPECT_FALSE(state_->unconfirmed_pairing_device->lock_blocking()->has_value());

  // Another phone became the unconfirmed one meanwhile: a second confirm of this one leaves it.
  *state_->unconfirmed_pairing_device->lock_blocking() = "phone-b";
  EXPECT_EQ(ask(s, {{"type", "pair_confirm"}, {"request_id", "c2"}})["type"], "pair_confirm_reply");
  EXPECT_EQ(*state_->unconfirmed_pairing_device->lock_blocking(), std::optional<std::string>("phone-b"));

  // Each confirm announced the director status to the phones and the window.
  int frames = 0;
  // Drains what has been broadcast so far without waiting, and counts by type so that other kinds
  // of frame do not disturb the number.
  while (auto f = peers.try_receive())
    if ((*f)["type"] == "director_status") ++frames;
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(events_named("director:status-changed").size(), 2u);
}

TEST_F(DeviceHandlers, AConfirmWithoutADeviceSendsNothing) {
  // A session without a device id has nobody to confirm. The handler reports success, yet no reply
  // is queued.
  auto s = session(std::nullopt);
  EXPECT_TRUE(send(s, {{"type", "pair_confirm"}, {"request_id", "c"}}).has_value());
  EXPECT_TRUE(quiet(s));
}

TEST_F(DeviceHandlers, AbortOfALongPairedPhoneUnpairsAndRevokesIt) {
  store_devices({row("phone-a", "fp-a"), row("phone-b", "fp-b")});
  (void)state_->secret_store->put_text(network::bridge::handlers::pairing::peer_store::peer_psk_key("phone-a"), "key");
  *state_->unconfirmed_pairing_device->lock_blocking() = "phone-a";
  auto s = session();
  // An abort is not answered even when it succeeds, so its effects are checked in the store, the
  // pairing slot and the window.
  EXPECT_TRUE(send(s, {{"type", "pair_abort"}, {"request_id", "a"}}).has_value());
  EXPECT_TRUE(quiet(s));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].id, "phone-b");
  // This literal has to stay equal to what peer_psk_key builds for phone-a, since reading some
  // other key would also come back empty.
  EXPECT_FALSE(state_->secret_store->get("peer_psk_v1:phone-a").value().has_value());
  auto context = state_->bridge_runtime_context();
  // The row for phone-a is gone by now, so its fingerprint must have been taken from it before
  // removal for the revocation to be recorded.
  EXPECT_TRUE(network::bridge::handlers::pairing::revocation::is_fingerprint_revoked(context, "fp-a").value());
  EXPECT_FALSE(state_->unconfirmed_pairing_device->lock_blocking()->has_value());
  ASSERT_EQ(events_named("pairing:failed").size(), 1u);
  EXPECT_EQ(json::parse(events_named("pairing:failed")[0].payload), (json{{"reason", "fingerprint_mismatch"}}));
}

TEST_F(DeviceHandlers, AnAbortWhoseStoreFailsChangesNothingElse) {
  store_devices({row("phone-a", "fp-a")});
  *state_->unconfirmed_pairing_device->lock_blocking() = "phone-a";
  store_->inject({FakeSecretStore::Op::put, key_prefix("paired_devices")});
  auto s = session();
  // The failed save comes back as the handler's error. The slot still names phone-a and the window
  // hears nothing, so both of those steps must wait until the list has been saved.
  EXPECT_FALSE(send(s, {{"type", "pair_abort"}}).has_value());
  EXPECT_EQ(*state_->unconfirmed_pairing_device->lock_blocking(), std::optional<std::string>("phone-a"));
  EXPECT_TRUE(events_named("pairing:failed").empty());
}

}  // namespace
}  // namespace quorva::testing
