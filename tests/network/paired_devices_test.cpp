/*
 * Checks how paired phones and revoked fingerprints are kept as JSON lists in a secret store.
 * Devices go in through persist_devices and come back through PAIRED_DEVICES, where load hides a
 * damaged list and try_load reports it. Revocations are changed by reading the list, editing it
 * and writing it back, so the tests also cover what happens when the read or the write fails and
 * when several threads do this at once. FakeSecretStore shows the raw text, counts calls and fails
 * on demand; some tests put the chunking store on top of it.
 */
#include "network/paired_devices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/chunked.hpp"
#include "support/fake_secret_store.hpp"

namespace quorva::network::paired_devices {
namespace {

namespace json = storage::json;
using storage::StorageError;
using testing::FakeSecretStore;
using Op = FakeSecretStore::Op;
using Strings = std::vector<std::string>;

// Spelled out here because it names the stored entry: if the code wrote under another name, the
// raw comparisons below would fail.
constexpr std::string_view kRevoked = "revoked_peer_fingerprints";

// Even numbers carry an attestation and odd ones do not, so a run of devices covers both stored
// shapes. device(2) is "dev-2", last seen at 1700000002, with an attestation; device(1) has none.
PairedDevice device(int n) {
  PairedDevice d;
  d.id = "dev-" + std::to_string(n);
  d.display_name = "Phone " + std::to_string(n);
  d.last_seen_unix = 1700000000 + n;
  d.fingerprint = "fp" + std::to_string(n) + std::string(40, 'a');
  d.fingerprint_version = 2;
  if (n % 2 == 0) d.attestation = DeviceAttestation{"attested", "android", std::nullopt, "cGF5bG9hZA==", 1700000000};
  return d;
}

// The quotes in the name and the time below zero are there to exercise escaping and signed numbers
// in the written form.
PairedDevice sample() {
  return PairedDevice{"dev-1", "Pixel \"8\"", -5, false, "ab:cd", 2, std::nullopt};
}

TEST(PairedDevice, WrittenFormsAndRoundTrip) {
  auto d = sample();
  // An absent attestation leaves its key out altogether instead of writing null.
  EXPECT_EQ(json::to_compact(d),
            R"({"id":"dev-1","display_name":"Pixel \"8\"","last_seen_unix":-5,"online":false,)"
            R"("fingerprint":"ab:cd","fingerprint_version":2})");
  // The same holds one level down: reason and payload_b64 are unset and vanish from the text, and
  // both must come back unset for the round trip to compare equal.
  d.attestation = DeviceAttestation{"attested", "android", std::nullopt, std::nullopt, 17};
  EXPECT_EQ(json::to_compact(*d.attestation), R"({"verdict":"attested","platform":"android","received_unix":17})");
  EXPECT_EQ(json::from_text<PairedDevice>(json::to_compact(d)), d);
  d.attestation->reason = "ok";
  d.attestation->payload_b64 = "AAAA";
  EXPECT_EQ(json::from_text<PairedDevice>(json::to_compact(d)), d);
}

TEST(PairedDevice, Reading) {
  // The closing brace is left off so that read can append further members; each extra therefore
  // starts with its own comma.
  auto base = R"({"id":"a","display_name":"b","last_seen_unix":1,"online":true,"fingerprint":"f")";
  auto read = [&](std::string extra) { return json::from_text<PairedDevice>(base + extra + "}"); };
  auto plain = read("");
  ASSERT_TRUE(plain);
  // A record without a version reads as version 1, not 0, while an explicit 0 is accepted further
  // down.
  EXPECT_EQ(plain->fingerprint_version, 1u);
  EXPECT_FALSE(plain->attestation);
  EXPECT_EQ(read(R"(,"attestation":null)"), plain);
  // Unknown members are skipped, even nested ones, so a record with additional fields still loads.
  EXPECT_TRUE(read(R"(,"mystery":{"x":[1]})"));
  EXPECT_TRUE(read(R"(,"fingerprint_version":0)"));

  // In order: online missing, fingerprint missing, a time with a fraction, a time given as text,
  // and id given twice. 12.0 is refused although its value is whole, because the field takes
  // integers.
  const char* bad[] = {
      R"({"id":"a","display_name":"b","last_seen_unix":1,"fingerprint":"f"})",
      R"({"id":"a","display_name":"b","last_seen_unix":1,"online":true})",
      R"({"id":"a","display_name":"b","last_seen_unix":12.0,"online":true,"fingerprint":"f"})",
      R"({"id":"a","display_name":"b","last_seen_unix":"1","online":true,"fingerprint":"f"})",
      R"({"id":"a","id":"a","display_name":"b","last_seen_unix":1,"online":true,"fingerprint":"f"})",
  };
  for (auto text : bad) EXPECT_FALSE(json::from_text<PairedDevice>(text)) << text;
  // 4294967296 is 2^32, one more than a 32-bit unsigned version can hold; it must be refused, not
  // wrapped round to 0.
  EXPECT_FALSE(read(R"(,"fingerprint_version":4294967296)"));
  EXPECT_FALSE(read(R"(,"fingerprint_version":-1)"));
  // An attestation without a verdict fails the whole device instead of being dropped from it.
  EXPECT_FALSE(read(R"(,"attestation":{"platform":"ios"})"));
  // The bare base still parses, so the refusals above come from what was appended to it.
  EXPECT_EQ(json::from_text<PairedDevice>(std::string(base) + "}")->last_seen_unix, 1);

  // The verdict alone is enough: the platform falls back to empty text and the time to 0.
  auto att = json::from_text<DeviceAttestation>(R"({"verdict":"attested"})");
  ASSERT_TRUE(att);
  EXPECT_EQ(*att, (DeviceAttestation{"attested", "", std::nullopt, std::nullopt, 0}));
  auto neg = read(R"(,"last_seen_unix":-5)");
  EXPECT_FALSE(neg);  // "last_seen_unix" given twice
}

TEST(PersistDevices, StoresTheCompactListInOrder) {
  FakeSecretStore store;
  // An empty list is stored as "[]"; the entry is not removed.
  ASSERT_TRUE(persist_devices(store, {}));
  EXPECT_EQ(store.raw("paired_devices"), "[]");

  PairedDevice plain{"a", "A", -5, false, "f", 1, std::nullopt};
  const std::vector<PairedDevice> devices{plain, device(2)};
  ASSERT_TRUE(persist_devices(store, devices));
  EXPECT_EQ(store.raw("paired_devices"),
            R"([{"id":"a","display_name":"A","last_seen_unix":-5,"online":false,"fingerprint":"f","fingerprint_version":1},)"
            R"({"id":"dev-2","display_name":"Phone 2","last_seen_unix":1700000002,"online":false,)"
            R"("fingerprint":"fp2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","fingerprint_version":2,)"
            R"("attestation":{"verdict":"attested","platform":"android","payload_b64":"cGF5bG9hZA==","received_unix":1700000000}}])");
  EXPECT_EQ(PAIRED_DEVICES.load(store), devices);

  // The store's own error must reach the caller unchanged, so that a failed save is not taken for
  // a saved list.
  store.inject({Op::put, {}, StorageError::backend("down"), 1});
  auto r = persist_devices(store, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::backend("down"));
}

// Real lists outgrow one key-store entry; they go through the chunking store.
TEST(PersistDevices, LongListsAreChunked) {
  auto fake = std::make_shared<FakeSecretStore>();
  storage::chunked::ChunkedSecretStore store(fake);
  std::vector<PairedDevice> devices;
  for (int i = 0; i < 30; ++i) devices.push_back(device(i));
  ASSERT_TRUE(persist_devices(store, devices));
  // Read from the fake below the chunking store: the entry under the list's own name now holds a
  // manifest in place of the JSON text. Reading through the chunking store, as the next check
  // does, puts the list together again.
  EXPECT_TRUE(storage::chunked::ChunkedSecretStore::parse_manifest(storage::as_bytes(*fake->raw("paired_devices"))));
  EXPECT_EQ(PAIRED_DEVICES.try_load(store).value(), devices);
}

// The time 1.0 in the second element spoils the list, although the first element is well formed.
// load then gives an empty list, which looks the same as having no devices; try_load keeps the two
// apart, which matters to code that would write the list back.
TEST(PairedDeviceList, OneBadElementEmptiesTheDisplayedList) {
  FakeSecretStore store;
  store.set_raw("paired_devices", R"([{"id":"a","display_name":"A","last_seen_unix":1,"online":false,"fingerprint":"f"},)"
                                  R"({"id":"b","display_name":"B","last_seen_unix":1.0,"online":false,"fingerprint":"g"}])");
  EXPECT_TRUE(PAIRED_DEVICES.load(store).empty());
  EXPECT_FALSE(PAIRED_DEVICES.try_load(store));
}

TEST(Revocations, AppendAddsOnceAtTheEnd) {
  FakeSecretStore store;
  ASSERT_TRUE(append_revocation(store, "fpA"));
  ASSERT_TRUE(append_revocation(store, "fpB"));
  ASSERT_TRUE(append_revocation(store, "fpB"));
  ASSERT_TRUE(append_revocation(store, "FPA"));  // case matters
  EXPECT_EQ(store.raw(kRevoked), R"(["fpA","fpB","FPA"])");

  // The counters start afresh here, so the checks below see just these calls: a fingerprint
  // already present costs one read and no write, and an empty one succeeds without reaching the
  // store.
  store.clear_calls();
  ASSERT_TRUE(append_revocation(store, "fpA"));
  EXPECT_EQ(store.count(Op::put), 0u);
  ASSERT_TRUE(append_revocation(store, ""));
  EXPECT_EQ(store.calls().size(), 1u);  // the one read of the present case above
}

TEST(Revocations, DropRemovesEveryCopy) {
  FakeSecretStore store;
  store.set_raw(kRevoked, R"(["x","y","x","X"])");
  // The result tells whether something was removed: ["x","y","x","X"] loses both copies of "x" and
  // keeps "X", since case matters here too.
  auto dropped = drop_revocation(store, "x");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(*dropped);
  EXPECT_EQ(store.raw(kRevoked), R"(["y","X"])");

  store.clear_calls();
  EXPECT_EQ(drop_revocation(store, "x"), false);
  EXPECT_EQ(store.count(Op::put), 0u);
  EXPECT_EQ(drop_revocation(store, ""), false);
  // The single call is the read made for the missing "x"; the empty fingerprint returned false
  // before reading.
  EXPECT_EQ(store.calls().size(), 1u);
  EXPECT_EQ(store.raw(kRevoked), R"(["y","X"])");
}

// A list that cannot be read is never replaced by one built from nothing.
TEST(Revocations, UnreadableListIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(FakeSecretStore&)> arrange;
    StorageError::Kind error;
  };
  // The injected get error has no count, so it is still in force for the drop that follows the
  // append. The other two cases overwrite the readable list with text that does not parse or is
  // not a list.
  const Case cases[] = {
      {"store error", [](FakeSecretStore& s) { s.inject({Op::get, {}, StorageError::backend("down")}); },
       StorageError::Backend},
      {"garbage", [](FakeSecretStore& s) { s.set_raw(std::string(kRevoked), "[\"a\",oops"); },
       StorageError::Serialization},
      {"not a list", [](FakeSecretStore& s) { s.set_raw(std::string(kRevoked), R"({"a":1})"); },
       StorageError::Serialization},
  };
  for (const auto& c : cases) {
    FakeSecretStore store;
    store.set_raw(kRevoked, R"(["kept"])");
    c.arrange(store);
    // Taken after arrange, because two of the cases replace the stored text themselves.
    const auto before = store.raw(kRevoked);
    auto appended = append_revocation(store, "new");
    ASSERT_FALSE(appended) << c.name;
    EXPECT_EQ(appended.error().kind(), c.error) << c.name;
    auto dropped = drop_revocation(store, "kept");
    ASSERT_FALSE(dropped) << c.name;
    EXPECT_EQ(dropped.error().kind(), c.error) << c.name;
    EXPECT_EQ(store.count(Op::put), 0u) << c.name;
    EXPECT_EQ(store.raw(kRevoked), before) << c.name;
  }
}

TEST(Revocations, SaveFailureIsAStorageError) {
  FakeSecretStore store;
  store.inject({Op::put, {}, StorageError::backend("quota")});
  auto appended = append_revocation(store, "fp");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), StorageError::backend("quota"));
  // The put failure still holds, so the list is planted with set_raw. The drop finds "fp" but
  // cannot save, and the stored list must keep it: the phone stays revoked.
  store.set_raw(kRevoked, R"(["fp"])");
  auto dropped = drop_revocation(store, "fp");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), StorageError::backend("quota"));
  EXPECT_EQ(store.raw(kRevoked), R"(["fp"])");
}

// Revocations and unrevocations from many threads at once: none is lost.
TEST(Revocations, ConcurrentChangesAreNotLost) {
  auto fake = std::make_shared<FakeSecretStore>();
  storage::chunked::ChunkedSecretStore store(fake);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!append_revocation(store, fmt::format("t{}-{}", t, i))) ++failures;
        const std::string temp = "temp" + std::to_string(t);
        if (!append_revocation(store, temp)) ++failures;
        // Comparing with true counts an error and a false alike. False would mean that another
        // thread's write had wiped out the entry this thread had just added, as no other thread
        // uses its temp name.
        if (drop_revocation(store, temp) != true) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto list = REVOKED_PEER_FINGERPRINTS.try_load(store);
  ASSERT_TRUE(list);
  // Six threads times 25 lasting entries make 150. A lost append would give fewer, and a temp
  // entry brought back by a stale write would give more.
  EXPECT_EQ(list->size(), 150u);
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 25; ++i)
      EXPECT_NE(std::find(list->begin(), list->end(), fmt::format("t{}-{}", t, i)), list->end());
}

}  // namespace
}  // namespace quorva::network::paired_devices
