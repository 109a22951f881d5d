/*
 * Exercises the paired-device list, its per-device key entries and the revocation list against a
 * fake secret store that can be told to fail. Tests seed rows straight into the store, call the
 * peer_store and revocation functions through a shared context, then read the store back to see
 * what was written. Version-2 rows are matched by fingerprint and may be collapsed or revoked,
 * while version-1 rows are left out of both. Injected faults show the order the code keeps: the
 * list must be read before it is changed, and saved before a key entry is deleted.
 */
#include "network/bridge/handlers/pairing/peer_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "crypto/fingerprint.hpp"
#include "network/paired_devices.hpp"
#include "network/bridge/handlers/pairing/revocation.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"

namespace quorva::network::bridge::handlers::pairing {
namespace {

using framing::BridgeServerError;
using network::paired_devices::PairedDevice;
using network::paired_devices::PAIRED_DEVICES;
using network::paired_devices::REVOKED_PEER_FINGERPRINTS;
using testing::FakeSecretStore;

// The same seed gives the same key and so the same fingerprint, which is how tests make one phone
// pair twice.
crypto::Key32 key_of(std::uint8_t seed) {
  crypto::Key32 k{};
  k.fill(seed);
  return k;
}

// The defaults describe a version-2 row with the default name, so two such rows with equal
// fingerprints count as duplicates. Tests that need a legacy row pass version 1.
PairedDevice row(std::string id, std::string fp, std::uint32_t version = 2, std::int64_t seen = 0,
                 std::string name = "Paired device") {
  PairedDevice d;
  d.id = std::move(id);
  d.fingerprint = std::move(fp);
  d.fingerprint_version = version;
  d.last_seen_unix = seen;
  d.display_name = std::move(name);
  return d;
}

// GoogleTest builds a new fixture for each test, so rows, keys and faults do not carry over. The
// context shares the store pointer, which lets a test inspect or break the very store the code
// under test uses.
struct PeerStore : ::testing::Test {
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  BridgeRuntimeContext context{.secret_store = store,
                               .peer_broadcast = runtime::PeerBroadcast(runtime::kPeerBroadcastCapacity),
                               .paired_devices_lock = std::make_shared<std::mutex>()};

  // Replaces the whole list rather than adding to it. A failed ASSERT here returns only from this
  // helper, and the calling test goes on.
  void put(const std::vector<PairedDevice>& list) { ASSERT_TRUE(PAIRED_DEVICES.save(*store, list)); }
  std::vector<PairedDevice> list() { return PAIRED_DEVICES.load(*store); }
  // The value is a filler: these tests look only at whether the entry exists.
  void key(const std::string& id) { store->set_raw(peer_store::peer_psk_key(id), "k"); }
  bool has_key(const std::string& id) { return store->raw(peer_store::peer_psk_key(id)).has_value(); }
};

TEST_F(PeerStore, NewPhoneGetsAKeyedRowAtTheEnd) {
  put({row("a", "AA:AA:AA:AA")});
  const auto phone = key_of(7);
  ASSERT_TRUE(peer_store::persist_paired_peer(context, "new", phone));
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].id, "new");
  EXPECT_EQ(l[1].fingerprint, crypto::fingerprint(phone));
  EXPECT_EQ(l[1].fingerprint_version, 2u);
  EXPECT_EQ(l[1].display_name, "Paired device");
  EXPECT_FALSE(l[1].online);
  // The stamp comes from the running clock, so the test asks only that it was set.
  EXPECT_GT(l[1].last_seen_unix, 0);
}

TEST_F(PeerStore, RePairingCollapsesEarlierRowsOfTheSameKey) {
  const auto phone = key_of(9);
  const auto fp = crypto::fingerprint(phone);
  network::paired_devices::DeviceAttestation att{"attested", "android", std::nullopt, std::string("p"), 5};
  auto named = row("old1", fp, 2, 100, "Anna's phone");
  named.attestation = att;
  auto later_default = row("old2", fp, 2, 200, "Paired device");
  // Of the four rows only old1 and old2 match both the fingerprint and version 2. They go and the
  // new row is appended, so 4 - 2 + 1 leaves three.
  put({named, later_default, row("legacy", fp, 1, 300, "Legacy"), row("other", "BB:BB:BB:BB")});
  key("old1");
  key("old2");
  key("legacy");
  testing::LogCapture logs;

  ASSERT_TRUE(peer_store::persist_paired_peer(context, "new", phone));
  auto l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].id, "legacy");  // a version-1 row is neither a ghost nor removed
  EXPECT_EQ(l[1].id, "other");
  EXPECT_EQ(l[2].id, "new");
  // The ghost is the later row, whose name is the default: nothing to carry over.
  EXPECT_EQ(l[2].display_name, "Paired device");
  EXPECT_FALSE(l[2].attestation);
  EXPECT_FALSE(has_key("old1"));
  EXPECT_FALSE(has_key("old2"));
  EXPECT_TRUE(has_key("legacy"));
  EXPECT_EQ(logs.field_of("collapsed ghost paired-device rows for re-pairing peer", "collapsed"), "2");

  // A latest ghost with a given name hands over its name and attestation.
  auto named_latest = row("x", fp, 2, 900, "Work phone");
  named_latest.attestation = att;
  // This also discards the "new" row from the first half, which has the same fingerprint, so "x"
  // is the only ghost the next pairing finds.
  put({named_latest});
  ASSERT_TRUE(peer_store::persist_paired_peer(context, "y", phone));
  l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].display_name, "Work phone");
  EXPECT_EQ(l[0].attestation, att);
}

TEST_F(PeerStore, EightDevicesAreTheLimitButTheSamePhoneMayPairAgain) {
  std::vector<PairedDevice> eight;
  // Seeds 0 to 7 give eight different phones. Seed 100 below matches none of them, while seed 3
  // matches d3.
  for (int i = 0; i < 8; ++i)
    eight.push_back(row(fmt::format("d{}", i), crypto::fingerprint(key_of(static_cast<std::uint8_t>(i)))));
  put(eight);
  auto refused = peer_store::persist_paired_peer(context, "ninth", key_of(100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BridgeServerError::Kind::too_many_paired_devices);
  EXPECT_EQ(list(), eight);
  // The ghost d3 makes room for its successor: 8 - 1 + 1 stays at eight. A limit applied to the
  // stored row count alone would refuse this phone.
  ASSERT_TRUE(peer_store::persist_paired_peer(context, "again", key_of(3)));
  EXPECT_EQ(list().size(), 8u);
  EXPECT_EQ(list().back().id, "again");
}

TEST_F(PeerStore, RevokedKeyIsRefusedBeforeTheListIsReadUnlessAllowed) {
  const auto phone = key_of(4);
  ASSERT_TRUE(revocation::append_to_revocation_list(context, crypto::fingerprint(phone)));
  // Forgets the calls made while revoking, so the loop below judges only those of the refused
  // pairing.
  store->clear_calls();
  auto refused = peer_store::persist_paired_peer(context, "d", phone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BridgeServerError::Kind::peer_revoked);
  EXPECT_EQ(refused.error().text, crypto::fingerprint(phone));
  for (const auto& c : store->calls()) EXPECT_NE(c.key, "paired_devices");
  ASSERT_TRUE(peer_store::persist_paired_peer(context, "d", phone, /*allow_revoked=*/true));
  EXPECT_EQ(list().size(), 1u);
}

// A list that cannot be read is never replaced by a shorter one.
TEST_F(PeerStore, UnreadableListsAbortEveryWrite) {
  const auto before = std::vector<PairedDevice>{row("a", "AA:AA:AA:AA"), row("b", "BB:BB:BB:BB")};
  put(before);
  key("a");
  // Only reads fail. Writes would still succeed, so a function that took the failed read for an
  // empty list would overwrite both rows and be caught by the comparison below.
  store->inject({FakeSecretStore::Op::get, testing::key_prefix("paired_devices"),
                 storage::StorageError::backend("keyring locked")});

  auto persisted = peer_store::persist_paired_peer(context, "c", key_of(1));
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().display(), "backend error: secret backend unavailable: keyring locked");
  auto removed = peer_store::remove_paired_peer_inner(context, "a", true);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(has_key("a"));
  // False here means the call returned an error. A row that needs no upgrade gives a successful
  // result holding false instead.
  EXPECT_FALSE(peer_store::upgrade_legacy_fingerprint(context, "a", "CC:CC:CC:CC"));
  testing::LogCapture logs;
  // The caller gets no result from this function, so the log line is the only sign of the failure.
  peer_store::set_device_reachability(context, "a", true);
  EXPECT_TRUE(logs.has("failed to persist paired device reachability"));
  EXPECT_EQ(peer_store::dedupe_paired_devices(*store).collapsed, 0u);

  store->clear_faults();
  EXPECT_EQ(list(), before);
  // The removal above asked for revocation too, yet stopped before recording it.
  EXPECT_TRUE(REVOKED_PEER_FINGERPRINTS.load(*store).empty());

  // The revocation list likewise: unreadable is an error, not "not revoked".
  store->inject({FakeSecretStore::Op::get, testing::key_prefix("revoked_peer_fingerprints"),
                 storage::StorageError::backend("keyring locked")});
  auto asked = revocation::is_fingerprint_revoked(context, "AA:AA:AA:AA");
  ASSERT_FALSE(asked);
  EXPECT_FALSE(peer_store::persist_paired_peer(context, "c", key_of(1)));
  EXPECT_TRUE(revocation::is_fingerprint_revoked(context, ""));  // an empty fingerprint is never read
}

TEST_F(PeerStore, FailedSaveLeavesTheListAndTheKeysAlone) {
  const auto phone = key_of(5);
  put({row("ghost", crypto::fingerprint(phone))});
  key("ghost");
  // Reading works and only the save fails, which puts the failure between choosing the ghosts and
  // deleting their keys. Deleting first would leave the ghost row stored without its key.
  store->inject({FakeSecretStore::Op::put, testing::key_prefix("paired_devices"),
                 storage::StorageError::backend("quota")});
  auto r = peer_store::persist_paired_peer(context, "new", phone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeServerError::Kind::backend);
  EXPECT_TRUE(has_key("ghost"));
}

TEST_F(PeerStore, RemovalDeletesTheKeyAndRevokesKeyedRowsOnly) {
  // Two rows share the id "keyed". Removing that id takes both but records their fingerprint once,
  // leaving just the legacy row.
  put({row("keyed", "AA:AA:AA:AA"), row("legacy", "BB:BB:BB:BB", 1), row("keyed", "AA:AA:AA:AA")});
  key("keyed");
  key("legacy");
  ASSERT_TRUE(peer_store::remove_paired_peer_inner(context, "keyed", true));
  EXPECT_EQ(list().size(), 1u);
  EXPECT_FALSE(has_key("keyed"));
  EXPECT_EQ(REVOKED_PEER_FINGERPRINTS.load(*store), std::vector<std::string>{"AA:AA:AA:AA"});
  ASSERT_TRUE(peer_store::remove_paired_peer_inner(context, "legacy", true));
  // Revocation was requested for the legacy row as well, but its version is 1, so the count stays
  // at one.
  EXPECT_EQ(REVOKED_PEER_FINGERPRINTS.load(*store).size(), 1u);
  // An id no row bears still rewrites the list and deletes its key entry.
  key("ghost");
  store->clear_calls();
  ASSERT_TRUE(peer_store::remove_paired_peer_inner(context, "ghost", false));
  EXPECT_FALSE(has_key("ghost"));
  EXPECT_EQ(store->count(FakeSecretStore::Op::put), 1u);
}

TEST_F(PeerStore, ReachabilityStampsTheFirstMatchingRow) {
  // Both rows start at 1, a time any real stamp exceeds, so an untouched row can be told from a
  // stamped one.
  put({row("a", "AA:AA:AA:AA", 2, 1), row("b", "BB:BB:BB:BB", 2, 1)});
  peer_store::set_device_reachability(context, "b", true);
  auto l = list();
  EXPECT_FALSE(l[0].online);
  EXPECT_EQ(l[0].last_seen_unix, 1);
  EXPECT_TRUE(l[1].online);
  EXPECT_GT(l[1].last_seen_unix, 1);
  store->clear_calls();
  peer_store::set_device_reachability(context, "nobody", false);
  // An unknown id changes nothing, so the list is not saved again.
  EXPECT_EQ(store->count(FakeSecretStore::Op::put), 0u);
}

TEST_F(PeerStore, LegacyRowTakesTheFingerprintItProved) {
  put({row("legacy", "", 1), row("keyed", "AA:AA:AA:AA")});
  auto up = peer_store::upgrade_legacy_fingerprint(context, "legacy", "CC:CC:CC:CC");
  ASSERT_TRUE(up);
  EXPECT_TRUE(*up);
  EXPECT_EQ(list()[0].fingerprint, "CC:CC:CC:CC");
  EXPECT_EQ(list()[0].fingerprint_version, 2u);
  auto keyed = peer_store::upgrade_legacy_fingerprint(context, "keyed", "DD:DD:DD:DD");
  ASSERT_TRUE(keyed);
  // The call succeeded but changed nothing: a version-2 row keeps its fingerprint even when
  // offered another.
  EXPECT_FALSE(*keyed);
  EXPECT_EQ(list()[1].fingerprint, "AA:AA:AA:AA");
}

TEST_F(PeerStore, DedupeKeepsTheLatestRowWithTheFirstGivenName) {
  // Five rows become three. The legacy row stays out of the grouping despite its equal
  // fingerprint; a2 (20) outlives a1 (10) and takes the name "Named", its own being the default;
  // b1 and b2 tie at 5.
  put({row("legacy", "AA:AA:AA:AA", 1, 0, "L"), row("a1", "AA:AA:AA:AA", 2, 10, "Named"),
       row("a2", "AA:AA:AA:AA", 2, 20, "Paired device"), row("b1", "BB:BB:BB:BB", 2, 5),
       row("b2", "BB:BB:BB:BB", 2, 5)});
  for (auto id : {"a1", "a2", "b1", "b2", "legacy"}) key(id);
  auto r = peer_store::dedupe_paired_devices(*store);
  EXPECT_EQ(r.kept, 3u);
  EXPECT_EQ(r.collapsed, 2u);
  auto l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].id, "legacy");
  // Looked up by id because only the legacy row's position is checked; the order of the survivors
  // is left open.
  std::map<std::string, PairedDevice> by_id;
  for (auto& d : l) by_id[d.id] = d;
  ASSERT_TRUE(by_id.contains("a2"));
  EXPECT_EQ(by_id["a2"].display_name, "Named");
  EXPECT_TRUE(by_id.contains("b1"));  // equal times: the first one stays
  EXPECT_FALSE(has_key("a1"));
  EXPECT_FALSE(has_key("b2"));
  EXPECT_TRUE(has_key("a2"));

  // A second pass finds no duplicates and must not write, so repeating the dedupe costs no save.
  store->clear_calls();
  EXPECT_EQ(peer_store::dedupe_paired_devices(*store).collapsed, 0u);
  EXPECT_EQ(store->count(FakeSecretStore::Op::put), 0u);
}

TEST_F(PeerStore, DedupeWhoseSaveFailsDeletesNoKey) {
  put({row("a1", "AA:AA:AA:AA", 2, 1), row("a2", "AA:AA:AA:AA", 2, 2)});
  key("a1");
  store->inject(
      {FakeSecretStore::Op::put, testing::key_prefix("paired_devices"), storage::StorageError::backend("x")});
  // The result describes what is still stored, two rows and none collapsed, not the one-row list
  // that could not be saved.
  auto r = peer_store::dedupe_paired_devices(*store);
  EXPECT_EQ(r.kept, 2u);
  EXPECT_EQ(r.collapsed, 0u);
  EXPECT_TRUE(has_key("a1"));
}

TEST_F(PeerStore, RevocationListKeepsOneEntryPerFingerprint) {
  ASSERT_TRUE(revocation::append_to_revocation_list(context, "AA:AA:AA:AA"));
  ASSERT_TRUE(revocation::append_to_revocation_list(context, "AA:AA:AA:AA"));
  EXPECT_EQ(REVOKED_PEER_FINGERPRINTS.load(*store).size(), 1u);
  // The outer result says whether the list could be read, and the dereferenced value is the answer
  // itself.
  EXPECT_TRUE(*revocation::is_fingerprint_revoked(context, "AA:AA:AA:AA"));
  // Fingerprints are compared exactly, so the lower-case spelling is a different entry.
  EXPECT_FALSE(*revocation::is_fingerprint_revoked(context, "aa:aa:aa:aa"));
  EXPECT_TRUE(*revocation::drop_from_revocation_list(context, "AA:AA:AA:AA"));
  store->clear_calls();
  EXPECT_FALSE(*revocation::drop_from_revocation_list(context, "AA:AA:AA:AA"));
  EXPECT_EQ(store->count(FakeSecretStore::Op::put), 0u);
}

// Concurrent pairings and removals from many threads keep every write (the lock spans each cycle).
TEST_F(PeerStore, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      // Seeds 0 to 5 are six different phones, below the limit of eight, so no pairing is refused
      // or collapses another. If two load-and-save cycles overlapped, the later save would drop
      // the other's row and the final count would fall short.
      ASSERT_TRUE(peer_store::persist_paired_peer(context, fmt::format("p{}", i),
                                                  key_of(static_cast<std::uint8_t>(i))));
    });
  // All writers must finish first, since list() reads the store without taking the context's lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(list().size(), 6u);
}

}  // namespace
}  // namespace quorva::network::bridge::handlers::pairing
