// A phone paired through the QR code stays "unconfirmed" until it confirms; its session's end takes it back,
// but a crash never reaches that. What the key store held at the crash is what the next start finds: the
// phone that never confirmed is removed at start (logged), is refused when it comes back and frees its
// place; a confirmed phone is kept. The key store is copied while the sessions still run, so no teardown of
// the first run touches the copy.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "network/bridge_harness.hpp"
#include "storage/chunked.hpp"
#include "storage/layered_store.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::FakeSecretStore;
using testing::TestPhone;
namespace peer_store = bridge::handlers::pairing::peer_store;

constexpr const char* kRemoved = "removed a phone that never confirmed its pairing";

std::shared_ptr<FakeSecretStore> copy_of(const std::map<std::string, std::string>& entries) {
  auto store = std::make_shared<FakeSecretStore>();
  for (const auto& [key, value] : entries) store->set_raw(key, value);
  return store;
}

bool confirm(TestPhone& phone) {
  return phone.send_json({{"type", "pair_confirm"}, {"request_id", "c"}}) &&
         phone.read_until_type("pair_confirm_reply").has_value();
}

struct Crash {
  std::map<std::string, std::string> store;  // as the key store held it at the crash
  std::string confirmed_id, unconfirmed_id;
  crypto::StaticKeypair confirmed_identity, unconfirmed_identity;
  crypto::Key32 confirmed_key{}, unconfirmed_key{};
};

// One phone paired and confirmed, a second paired and showing its comparison (its first frame sent): then
// the desktop dies.
Crash pair_and_crash() {
  BridgeHarness h;
  EXPECT_TRUE(h.start());
  TestPhone kept, pending;
  Crash crash;
  crash.confirmed_id = h.pair(kept);
  EXPECT_TRUE(confirm(kept));
  crash.unconfirmed_id = h.pair(pending);
  EXPECT_EQ(BridgeHarness::read_cell(h.state->unconfirmed_pairing_device), crash.unconfirmed_id);
  EXPECT_EQ(h.devices().size(), 2u);
  crash.store = h.store->entries();
  crash.confirmed_identity = kept.identity();
  crash.unconfirmed_identity = pending.identity();
  crash.confirmed_key = kept.long_lived_psk();
  crash.unconfirmed_key = pending.long_lived_psk();
  return crash;
}

TEST(UnconfirmedRestart, APhoneThatNeverConfirmedIsGoneAfterACrashAndItsPlaceIsFree) {
  const auto crash = pair_and_crash();
  testing::LogCapture logs;
  BridgeHarness h({}, {}, {}, copy_of(crash.store));
  EXPECT_EQ(logs.field_of(kRemoved, "device_id"), crash.unconfirmed_id);
  EXPECT_EQ(logs.count(kRemoved), 1u);
  ASSERT_EQ(h.devices().size(), 1u);
  EXPECT_EQ(h.devices()[0].id, crash.confirmed_id);
  EXPECT_FALSE(h.store->raw(peer_store::peer_psk_key(crash.unconfirmed_id)));
  EXPECT_FALSE(h.store->raw(peer_store::kUnconfirmedPeersKey));
  EXPECT_TRUE(h.revoked().empty()) << "taken back, not revoked";
  ASSERT_TRUE(h.start());

  // The unconfirmed phone's key no longer opens the door; the confirmed one's does.
  TestPhone gone(crash.unconfirmed_identity);
  ASSERT_TRUE(gone.connect("127.0.0.1", h.port));
  auto refused = gone.handshake(h.state->static_keypair->public_key, crash.unconfirmed_key, 5s);
  EXPECT_FALSE(refused);
  TestPhone back(crash.confirmed_identity);
  ASSERT_TRUE(back.connect("127.0.0.1", h.port));
  ASSERT_TRUE(back.handshake(h.state->static_keypair->public_key, crash.confirmed_key));
  ASSERT_TRUE(back.send_json({{"type", "device_info"}, {"request_id", "r"}}));
  EXPECT_TRUE(back.read_until_type("device_info_reply"));

  // Its place is free: seven more phones fit beside the confirmed one.
  for (int i = 0; i < 7; ++i) {
    TestPhone more;
    h.pair(more);
    EXPECT_TRUE(confirm(more)) << i;
  }
  // Eight rows no longer fit one entry: read them as the program does.
  storage::chunked::ChunkedSecretStore read(h.store);
  EXPECT_EQ(paired_devices::PAIRED_DEVICES.load(read).size(), 8u);
  EXPECT_EQ(logs.count(kRemoved), 1u);
}

// Each way a phone stops being unconfirmed takes its mark away, so a later start keeps what it should.
TEST(UnconfirmedRestart, TheMarkFollowsConfirmationAbortAndTheSessionsEnd) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  auto marked = [&] { return h.store->raw(peer_store::kUnconfirmedPeersKey).has_value(); };

  TestPhone confirmed;
  h.pair(confirmed);
  EXPECT_TRUE(marked());
  ASSERT_TRUE(confirm(confirmed));
  EXPECT_FALSE(marked());

  TestPhone aborted;
  h.pair(aborted);
  EXPECT_TRUE(marked());
  ASSERT_TRUE(aborted.send_json({{"type", "pair_abort"}, {"request_id", "a"}}));
  ASSERT_TRUE(h.wait_event("pairing:failed"));
  EXPECT_FALSE(marked());

  TestPhone left;
  const auto id = h.pair(left);
  EXPECT_TRUE(marked());
  left.close();
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& d : h.devices())
      if (d.id == id) return false;
    return true;
  }));
  EXPECT_FALSE(marked());
  EXPECT_EQ(h.devices().size(), 1u);
}

// The start-up clean-up reaches both layers of the program's key store, and kernel-only mode too.
TEST(UnconfirmedRestart, StartUpRemovesTheUnconfirmedPhoneFromEveryLayer) {
  const auto crash = pair_and_crash();
  struct Case {
    const char* name;
    bool durable;
  };
  for (const Case c : {Case{"kernel only", false}, Case{"kernel and Secret Service", true}}) {
    SCOPED_TRACE(c.name);
    auto kernel = copy_of(crash.store);
    auto durable = c.durable ? copy_of(crash.store) : nullptr;
    auto layered = std::make_shared<storage::LayeredSecretStore>(
        kernel, durable, c.durable ? storage::DurableLayer::active : storage::DurableLayer::none);
    testing::LogCapture logs;
    runtime::IoRuntime rt{1};
    state::BootOptions options;
    options.runtime = &rt;
    auto state = state::AppState::boot(layered, std::move(options));
    EXPECT_EQ(logs.field_of(kRemoved, "device_id"), crash.unconfirmed_id);
    for (const auto& layer : {kernel, durable}) {
      if (!layer) continue;
      storage::chunked::ChunkedSecretStore read(layer);
      const auto devices = paired_devices::PAIRED_DEVICES.load(read);
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices[0].id, crash.confirmed_id);
      EXPECT_FALSE(layer->raw(peer_store::peer_psk_key(crash.unconfirmed_id)));
      EXPECT_TRUE(layer->raw(peer_store::peer_psk_key(crash.confirmed_id)));
      EXPECT_FALSE(layer->raw(peer_store::kUnconfirmedPeersKey));
    }
    rt.stop();
  }
}

}  // namespace
}  // namespace quorva::network
