/*
 * Plays the phone's side of the pairing handshake against the desktop's responder. The responder
 * gathers candidate keys from the code on offer and from the stored devices, picks one by the
 * fingerprint of the phone's key, and answers with a reply only a holder of that key can read.
 * Answering doesn't use up a code; claim_qr takes it later and release_qr_claim can give it back.
 * These steps share two locked values in the context, the pending pairing and the time of the last
 * consumption, while device rows and their keys sit in the secret store.
 */
#include "network/bridge/handlers/pairing/handshake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <set>

#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "network/paired_devices.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/net_test_util.hpp"
#include "runtime/io_runtime.hpp"
#include "support/fake_secret_store.hpp"

namespace quorva::network::bridge::handlers::pairing::handshake {
namespace {

using framing::BridgeServerError;
using testing::FakeSecretStore;

// Each Phone generates its own identity, so two of them have different fingerprints even when they
// use the same shared key.
struct Phone {
  crypto::StaticKeypair identity = *crypto::StaticKeypair::generate();
  std::string fingerprint() const { return crypto::fingerprint(identity.public_key); }
  // The handshake state is discarded with the call, so the result can be sent but its reply can't
  // be read. Tests that check the reply keep their own initiator instead.
  crypto::noise::Bytes first_message(const crypto::Key32& desktop, const crypto::Key32& psk) const {
    auto hs =
        crypto::noise::HandshakeState::create(crypto::noise::kBridgeProtocol, crypto::noise::Role::initiator,
                                              identity.private_key, {.remote_static = desktop, .psk = psk});
    return *hs->write_message({});
  }
};

// All 32 bytes take the seed's value, so tests can name a key by a small number and different
// seeds never give the same key.
crypto::Key32 key_of(std::uint8_t seed) {
  crypto::Key32 k{};
  k.fill(seed);
  return k;
}

// A handshake result in a form the futures of co_spawn can hold (it needs a default value).
boost::asio::awaitable<std::optional<framing::Result<ResponderOutcome>>> boxed(
    const BridgeRuntimeContext& context, crypto::noise::Bytes message) {
  co_return co_await run_responder_handshake(context, message);
}

// Builds a candidate as it stands for a stored device. The code's own candidate is made without
// this helper and has no device id, which is how the two are told apart.
PskCandidate paired(std::string id, std::string fp, std::uint32_t version, std::uint8_t seed) {
  PskCandidate c;
  c.device_id = std::move(id);
  c.fingerprint = std::move(fp);
  c.fingerprint_version = version;
  c.psk = key_of(seed);
  return c;
}

// gtest builds a new fixture for every test, so no code, stamp or device carries over. The context
// is declared last because its initialiser uses store and desk, and members are initialised in
// declaration order.
struct Handshake : ::testing::Test {
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::shared_ptr<const crypto::StaticKeypair> desk =
      std::make_shared<const crypto::StaticKeypair>(*crypto::StaticKeypair::generate());
  BridgeRuntimeContext context{
      .static_keypair = desk,
      .secret_store = store,
      .pending_pairing =
          std::make_shared<runtime::AsyncMutex<std::optional<network::pairing::PendingPairing>>>(),
      .qr_consumed_at = std::make_shared<runtime::AsyncMutex<std::optional<std::uint64_t>>>(),
      .peer_broadcast = runtime::PeerBroadcast(runtime::kPeerBroadcastCapacity),
      .paired_devices_lock = std::make_shared<std::mutex>()};

  // Replaces whatever code is on offer, including an unclaimed one. The consumption stamp isn't
  // touched.
  void pend(const crypto::Key32& psk, std::uint64_t expires) {
    network::pairing::PendingPairing p;
    p.psk = psk;
    p.expires_at_unix = expires;
    *context.pending_pairing->lock_blocking() = p;
  }
  // A device is stored in two places: its row in the list and its key under an entry of its own.
  // New rows go to the end, and that order decides which devices are tried first.
  void store_device(const std::string& id, const std::string& fp, std::uint32_t version,
                    const crypto::Key32& psk) {
    auto list = network::paired_devices::PAIRED_DEVICES.load(*store);
    network::paired_devices::PairedDevice d;
    d.id = id;
    d.fingerprint = fp;
    d.fingerprint_version = version;
    list.push_back(d);
    ASSERT_TRUE(network::paired_devices::PAIRED_DEVICES.save(*store, list));
    // Written raw as Base64 text, so a test can afterwards overwrite the same entry with a damaged
    // value.
    store->set_raw(peer_store::peer_psk_key(id), crypto::base64::encode(psk));
  }
  // Takes the outcome out of the optional that boxed() adds for the future; the optional is always
  // filled, since errors travel in the Result inside it.
  framing::Result<ResponderOutcome> run(const crypto::noise::Bytes& m1) {
    return *testing::run_coro(boxed(context, m1));
  }
};

// The order of preference is a row of version 2 or later that names the phone's fingerprint, then
// the code on offer, then the first older row. The position in the list matters only among the old
// rows: in the first case the code is listed first and still loses.
TEST_F(Handshake, SelectionRules) {
  Phone phone;
  const std::string mine = phone.fingerprint();
  PskCandidate qr;
  qr.psk = key_of(1);
  struct Case {
    const char* what;
    std::vector<PskCandidate> candidates;
    std::optional<std::uint8_t> answered_with;  // the seed of the key the reply is made with; none: refused
    std::optional<std::string> device;
    bool via_qr = false;
    bool legacy = false;
  };
  const std::vector<Case> cases = {
      {"a paired phone is answered with its own key while a code is on offer",
       {qr, paired("other", "00:00:00:00", 2, 7), paired("p", mine, 2, 2)}, 2, "p"},
      {"a key no row names gets the code's key", {qr, paired("other", "00:00:00:00", 2, 7)}, 1, std::nullopt, true},
      {"the code's key goes before an old row without a fingerprint", {paired("old", "", 1, 3), qr}, 1,
       std::nullopt, true},
      {"a keyed row with another fingerprint is skipped", {paired("p", "00:00:00:00", 2, 2)}, std::nullopt},
      {"a fingerprint on a row older than version 2 is not a key's name", {paired("v1", mine, 1, 6)}, 6, "v1",
       false, true},
      {"a keyed row with the phone's fingerprint wins over the old rows",
       {paired("old1", "", 1, 3), paired("old2", "", 0, 4), paired("keyed", mine, 2, 5)}, 5, "keyed"},
      {"the first old row is the fallback", {paired("old1", "", 1, 3), paired("old2", "", 0, 4)}, 3, "old1",
       false, true},
      {"no candidate", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Where a refusal is expected the phone holds seed 9, which no candidate in the table has.
    SCOPED_TRACE(c.what);
    // The phone makes its first message with the key it holds; the reply must be readable with that key.
    const crypto::Key32 held = key_of(c.answered_with.value_or(9));
    auto initiator = crypto::noise::HandshakeState::create(
        crypto::noise::kBridgeProtocol, crypto::noise::Role::initiator, phone.identity.private_key,
        {.remote_static = desk->public_key, .psk = held});
    const auto m1 = *initiator->write_message({});
    auto chosen = select_candidate(*desk, c.candidates, m1);
    if (!c.answered_with) {
      EXPECT_FALSE(chosen);
      continue;
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->device_id, c.device);
    EXPECT_EQ(chosen->via_qr, c.via_qr);
    EXPECT_EQ(chosen->legacy_match, c.legacy);
    // The fingerprint comes from the key inside the phone's message, not from the chosen row: the
    // old rows have an empty one and still give the phone's own.
    EXPECT_EQ(chosen->fingerprint, mine);
    if (c.via_qr) {
      // The outcome carries the code's key along because claim_qr needs it later to check that the
      // same code is still on offer.
      EXPECT_EQ(chosen->qr_psk, qr.psk);
    }
    // The key is mixed into the reply, so reading it proves which key was used, beyond what the
    // outcome's fields say.
    EXPECT_TRUE(initiator->read_message(chosen->reply)) << "the reply was not made with the phone's key";
  }

  // A message made for another desktop key is refused by every attempt.
  const auto other = *crypto::StaticKeypair::generate();
  // The list contains the code, which otherwise accepts a phone no row knows. The refusal
  // therefore comes from the message, which can be opened only with the other desktop's private
  // key.
  std::vector<PskCandidate> with_qr{qr, paired("p", mine, 2, 2)};
  EXPECT_FALSE(select_candidate(*desk, with_qr, phone.first_message(other.public_key, key_of(1))));
}

TEST_F(Handshake, OutcomeCarriesTheKeyBothSidesDerive) {
  Phone phone;
  const auto psk = key_of(1);
  auto initiator = crypto::noise::HandshakeState::create(
      crypto::noise::kBridgeProtocol, crypto::noise::Role::initiator, phone.identity.private_key,
      {.remote_static = desk->public_key, .psk = psk});
  auto m1 = *initiator->write_message({});
  auto outcome = try_responder(*desk, psk, m1);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(initiator->read_message(outcome->reply));
  // The hash covers the whole exchange, so the two sides agree only once the phone has read the
  // reply. The lasting key is derived from this hash and differs from the shared key that opened
  // the handshake.
  EXPECT_EQ(crypto::derive_device_key(initiator->handshake_hash()), outcome->long_lived_psk);
  EXPECT_EQ(outcome->remote_static, phone.identity.public_key);
  // Ten bytes can't hold even one 32-byte public key. Such input has to come back as an error of
  // kind noise, with no reply.
  auto bad = try_responder(*desk, psk, std::vector<std::uint8_t>(10, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, BridgeServerError::Kind::noise);
}

// Each bad device is first stored with a valid key and then has it spoiled, so the key entry is
// the only reason to skip it. "last" comes after all of them and shows that loading goes on past a
// bad entry.
TEST_F(Handshake, StoredKeysThatAreNotExactly32CanonicalBytesAreSkipped) {
  store_device("good", "AA:AA:AA:AA", 2, key_of(1));
  store_device("short", "AA:AA:AA:AA", 2, key_of(2));
  store->set_raw(peer_store::peer_psk_key("short"), crypto::base64::encode(std::vector<std::uint8_t>(31, 1)));
  store_device("long", "AA:AA:AA:AA", 2, key_of(3));
  store->set_raw(peer_store::peer_psk_key("long"), crypto::base64::encode(std::vector<std::uint8_t>(33, 1)));
  store_device("unpadded", "AA:AA:AA:AA", 2, key_of(4));
  auto text = crypto::base64::encode(key_of(4));
  // 32 bytes encode to 44 characters ending in one "=". Cutting it off loses no data, yet the key
  // is refused, because only the exact padded form is accepted.
  store->set_raw(peer_store::peer_psk_key("unpadded"), text.substr(0, text.size() - 1));
  store_device("garbage", "AA:AA:AA:AA", 2, key_of(5));
  store->set_raw(peer_store::peer_psk_key("garbage"), "not base64!");
  store_device("missing", "AA:AA:AA:AA", 2, key_of(6));
  (void)store->remove(peer_store::peer_psk_key("missing"));
  store_device("last", "", 1, key_of(7));

  auto loaded = load_paired_peer_psks(*store);
  // Out of seven rows two remain, in the order in which they were stored.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].device_id, "good");
  EXPECT_EQ(loaded[0].psk, key_of(1));
  EXPECT_EQ(loaded[1].device_id, "last");
  EXPECT_EQ(loaded[1].fingerprint_version, 1u);
}

// Device d63 is the 64th row and the last one tried; d64 is stored just as correctly but comes one
// row too late.
TEST_F(Handshake, OnlyTheFirst64PairedPhonesAreTried) {
  std::vector<Phone> phones(66);
  for (std::size_t i = 0; i < phones.size(); ++i)
    store_device(fmt::format("d{}", i), phones[i].fingerprint(), 2,
                 key_of(static_cast<std::uint8_t>(i + 1)));
  // Device number i was stored with seed i + 1, so d63 answers to key_of(64).
  auto in = run(phones[63].first_message(desk->public_key, key_of(64)));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->device_id, "d63");
  auto out = run(phones[64].first_message(desk->public_key, key_of(65)));
  ASSERT_FALSE(out);
  // A phone beyond the limit gets the same error as one that was never paired.
  EXPECT_EQ(out.error().kind, BridgeServerError::Kind::no_psk_matched);
}

// Both rules take the current time as an argument, so their edges can be tested to the second
// without a clock. An expiry counts through its own second, and a consumption is recent for 60
// seconds, both ends included: 560 - 500 = 60 is still in, 561 is out.
TEST_F(Handshake, TimeRules) {
  network::pairing::PendingPairing p;
  p.expires_at_unix = 1000;
  EXPECT_FALSE(pending_expired_at(p, 999));
  EXPECT_FALSE(pending_expired_at(p, 1000));  // the expiry second itself still counts
  EXPECT_TRUE(pending_expired_at(p, 1001));

  EXPECT_FALSE(consumed_recently_at(std::nullopt, 500));
  EXPECT_TRUE(consumed_recently_at(500, 500));
  EXPECT_TRUE(consumed_recently_at(500, 560));
  EXPECT_FALSE(consumed_recently_at(500, 561));
  EXPECT_FALSE(consumed_recently_at(500, 499));  // a stamp from the future

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = mint_device_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A phone that finds the code gone should hear that it was just used, not that its key is unknown.
// The refusal therefore turns on the stamp alone, whether or not a code was ever on offer.
TEST_F(Handshake, NoCandidatesGiveAnErrorThatDependsOnlyOnTheConsumptionStamp) {
  testing::LogCapture logs;
  Phone phone;
  auto m1 = phone.first_message(desk->public_key, key_of(1));
  auto r = run(m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeServerError::Kind::no_psk_matched);
  // The log line speaks of candidates that didn't match, so it stays away when there were none to
  // try.
  EXPECT_FALSE(logs.has("no PSK candidate matched the inbound handshake"));
  // Stamps well inside and well outside the window: the clock may tick between setting one and the check
  // (the exact edge is the pure test's above).
  *context.qr_consumed_at->lock_blocking() = peer_store::unix_now() - 30;
  r = run(m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeServerError::Kind::qr_psk_consumed);
  *context.qr_consumed_at->lock_blocking() = peer_store::unix_now() - 2 * kQrRecentSeconds;
  r = run(m1);
  EXPECT_EQ(r.error().kind, BridgeServerError::Kind::no_psk_matched);

  // Now there is one candidate, with a fingerprint that isn't the phone's, so the mismatch is
  // logged. The entry gives the length of the message.
  store_device("x", "00:00:00:00", 2, key_of(9));
  r = run(m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(logs.field_of("no PSK candidate matched the inbound handshake", "initiator_msg_len"),
            std::to_string(m1.size()));
}

// A first message through the QR code proves nothing (anyone who knows the desktop's key can make one), so
// the handshake takes nothing: both arrivals get a reply and the code stays on offer. The first phone to
// prove the key takes it; the other finds it gone.
TEST_F(Handshake, TwoArrivalsBothGetAReplyAndOnlyOneClaimTakesTheCode) {
  const auto psk = key_of(1);
  pend(psk, peer_store::unix_now() + 60);
  Phone a, b;
  const auto ma = a.first_message(desk->public_key, psk);
  const auto mb = b.first_message(desk->public_key, psk);
  // Four threads let the two handshakes, and later the two claims, run at the same time, so the
  // locks in the context are really contended.
  runtime::IoRuntime rt(4);
  auto fa = boost::asio::co_spawn(rt.executor(), boxed(context, ma), boost::asio::use_future);
  auto fb = boost::asio::co_spawn(rt.executor(), boxed(context, mb), boost::asio::use_future);
  auto ra = *fa.get();
  auto rb = *fb.get();
  ASSERT_TRUE(ra && rb);
  for (auto* r : {&*ra, &*rb}) {
    EXPECT_TRUE(r->via_qr);
    EXPECT_EQ(r->qr_psk, psk);
    // The handshake only reports which code was used. The claim stays empty, and the pending code
    // and the stamp checked below are both as they were.
    EXPECT_FALSE(r->qr_claim);
  }
  EXPECT_TRUE(*context.pending_pairing->lock_blocking());
  EXPECT_FALSE(*context.qr_consumed_at->lock_blocking());

  auto ca = boost::asio::co_spawn(rt.executor(), claim_qr(context, psk), boost::asio::use_future);
  auto cb = boost::asio::co_spawn(rt.executor(), claim_qr(context, psk), boost::asio::use_future);
  auto claim_a = ca.get();
  auto claim_b = cb.get();
  // The inequality means that exactly one of the two claims succeeded; both winning or both
  // failing would make the values equal.
  ASSERT_NE(claim_a.has_value(), claim_b.has_value());
  const QrClaim& won = claim_a ? *claim_a : *claim_b;
  EXPECT_FALSE(*context.pending_pairing->lock_blocking());
  // The claim remembers the stamp it wrote, so that a release can recognise its own stamp and
  // leave a later one alone.
  EXPECT_EQ(*context.qr_consumed_at->lock_blocking(), won.consumed_at);

  // Giving the claim back offers the code again and undoes the stamp.
  testing::run_coro(release_qr_claim(context, won));
  EXPECT_TRUE(*context.pending_pairing->lock_blocking());
  EXPECT_FALSE(*context.qr_consumed_at->lock_blocking());
}

// A claim is checked against the code on offer at that moment. The wrong key leaves the code in
// place for the right phone, and an expired code can't be taken even with its own key, nor does
// the attempt leave a stamp.
TEST_F(Handshake, AClaimNeedsTheKeyOfTheCodeOnOfferAndAnUnexpiredCode) {
  pend(key_of(1), peer_store::unix_now() + 60);
  EXPECT_FALSE(testing::run_coro(claim_qr(context, key_of(2))));
  EXPECT_TRUE(*context.pending_pairing->lock_blocking());
  pend(key_of(1), peer_store::unix_now() - 1);
  EXPECT_FALSE(testing::run_coro(claim_qr(context, key_of(1))));
  EXPECT_FALSE(*context.qr_consumed_at->lock_blocking());
}

TEST_F(Handshake, ReleasingAClaimNeverReplacesANewerCodeOrRevivesAnExpiredOne) {
  const auto psk = key_of(1);
  pend(psk, peer_store::unix_now() + 60);
  auto taken = testing::run_coro(claim_qr(context, psk));
  ASSERT_TRUE(taken);
  // Held as a changeable copy, because the last part of the test moves its expiry into the past.
  QrClaim claim = std::move(*taken);

  pend(key_of(2), peer_store::unix_now() + 60);  // the user made a new code meanwhile
  *context.qr_consumed_at->lock_blocking() = 7;  // and something else stamped
  testing::run_coro(release_qr_claim(context, claim));
  EXPECT_EQ((*context.pending_pairing->lock_blocking())->psk, key_of(2));
  // 7 isn't the stamp this claim wrote, so the release must not clear it; the newer code likewise
  // keeps its place.
  EXPECT_EQ(*context.qr_consumed_at->lock_blocking(), 7u);

  // With the place empty, a newer code no longer stands in the way, so only the expiry can keep
  // the old one from coming back.
  context.pending_pairing->lock_blocking()->reset();
  claim.pairing.expires_at_unix = peer_store::unix_now() - 5;
  testing::run_coro(release_qr_claim(context, claim));
  EXPECT_FALSE(*context.pending_pairing->lock_blocking());
}

// The phone holds the right key, but an expired code isn't made a candidate, so it is refused like
// an unknown phone. Checking doesn't clear the code either; it stays until something replaces or
// resets it.
TEST_F(Handshake, ExpiredPendingCodeOffersNoCandidate) {
  const auto psk = key_of(1);
  pend(psk, peer_store::unix_now() - 1);
  Phone a;
  auto r = run(a.first_message(desk->public_key, psk));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeServerError::Kind::no_psk_matched);
  EXPECT_TRUE(*context.pending_pairing->lock_blocking());  // untouched
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::pairing::handshake
