/*
 * Checks how ChunkedSecretStore spreads a long value over several entries of a store that holds
 * only small ones. A put writes a marker and the chunks under a fresh generation, then switches
 * the key to them by writing the manifest, and only then drops the old generation. A get goes from
 * the manifest to the chunks it names. The tests drive this through a FakeSecretStore, whose raw
 * entries, call list, quota and injected faults show what is stored after each step and each
 * failure. An older layout without generations is covered as well.
 */
#include "storage/chunked.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "diagnostics/log.hpp"
#include "support/fake_secret_store.hpp"

namespace quorva::storage::chunked {
namespace {

using testing::FakeSecretStore;
using Op = FakeSecretStore::Op;

// The i / 251 term keeps chunks from looking alike. Since 31 * 768 is a multiple of 256, the bytes
// would otherwise repeat from chunk to chunk and a swapped chunk would go unnoticed. With seed 1,
// bytes 0, 768 and 1536 are 1, 4 and 7.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return out;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Gives nullopt both for a missing entry and for one that holds a plain value.
std::optional<Manifest> manifest_of(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return ChunkedSecretStore::parse_manifest(as_bytes(*raw));
}

// Captures warnings and debug events of the chunking layer.
class CapturedLog {
 public:
  // The filter has to admit debug for this target, because the default level of info would drop
  // the event of a chunked put. The hook keeps a pointer to this object, so the object must stay
  // where it was built.
  CapturedLog() {
    log::set_filter("info,quorva_desktop_lib::storage::chunked=debug");
    log::set_capture_hook([this](const log::Record& r) {
      if (r.target == "quorva_desktop_lib::storage::chunked") records.push_back(r);
    });
  }
  ~CapturedLog() {
    // Unhooked first, while records still exists; a later log call would otherwise write into a
    // destroyed vector.
    log::set_capture_hook(nullptr);
    log::set_filter("info");
  }
  std::vector<log::Record> records;
};

class ChunkedTest : public ::testing::Test {
 protected:
  // Declared before store_, which is built from it. Tests use the same fake to look beneath the
  // chunking layer or to plant entries there.
  std::shared_ptr<FakeSecretStore> fake_ = std::make_shared<FakeSecretStore>();
  ChunkedSecretStore store_{fake_};

  // A store error fails the test here and then reads as absent, so a test that expects nullopt
  // cannot pass by way of an error. Tests about errors call store_.get directly.
  std::optional<Bytes> read(std::string_view key) {
    auto got = store_.get(key);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Keys of every entry that belongs to `key`: itself and its chunks.
  std::set<std::string> keys_of(std::string_view key) {
    // The separator in the prefix keeps a key such as "k2" from counting as a part of "k".
    std::set<std::string> out;
    for (const auto& [k, v] : fake_->entries())
      if (k == key || k.starts_with(std::string(key) + '\x1F')) out.insert(k);
    return out;
  }
};

TEST_F(ChunkedTest, SplitsAtTheThreshold) {
  CapturedLog logged;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // empty: stored plain
  };
  // 768 bytes still fit in one plain entry, and one byte more makes a manifest with chunks of 768
  // and 1. The cases share one key, so each put also has to clear what the case before it stored.
  const Case cases[] = {{1, {}}, {768, {}}, {769, {768, 1}}, {1536, {768, 768}}, {1537, {768, 768, 1}}};
  for (const auto& c : cases) {
    const auto value = pattern(c.size);
    ASSERT_TRUE(store_.put("k", value)) << c.size;
    const auto raw = fake_->raw("k");
    const auto manifest = manifest_of(raw);
    if (c.chunks.empty()) {
      EXPECT_FALSE(manifest) << c.size;
      EXPECT_EQ(raw, text_of(value));
      EXPECT_EQ(keys_of("k").size(), 1u);
    } else {
      ASSERT_TRUE(manifest) << c.size;
      EXPECT_EQ(manifest->count, c.chunks.size());
      EXPECT_EQ(*raw, "\x1Equorva-chunked-v2:" + manifest->generation + ":" + std::to_string(c.chunks.size()));
      for (std::size_t i = 0; i < c.chunks.size(); ++i)
        EXPECT_EQ(fake_->raw(chunk_key("k", manifest->generation, i))->size(), c.chunks[i]);
      // The manifest and its chunks, nothing left of earlier values.
      EXPECT_EQ(keys_of("k").size(), c.chunks.size() + 1) << c.size;
    }
    EXPECT_EQ(read("k"), value) << c.size;
  }
  ASSERT_FALSE(logged.records.empty());
  EXPECT_EQ(logged.records.back().message, "secret value stored chunked");
  // The last case, 1537 bytes, is the one that logged three chunks.
  EXPECT_EQ(logged.records.back().fields, (std::vector<std::pair<std::string, std::string>>{{"chunks", "3"}}));
}

TEST_F(ChunkedTest, ChunkKeysOfBothLayouts) {
  // The literal is split because a hex escape takes every hex digit that follows, so "c0" would
  // become part of it. The "g" of the newer layout ends the escape by itself.
  EXPECT_EQ(chunk_key("paired_devices", "", 0), std::string("paired_devices\x1F" "c0"));
  EXPECT_EQ(chunk_key("paired_devices", "", 12), std::string("paired_devices\x1F" "c12"));
  EXPECT_EQ(chunk_key("k", "00ff", 3), std::string("k\x1Fg00ffc3"));
  EXPECT_EQ(encode_manifest({3, ""}), std::string("\x1Equorva-chunked-v1:3"));
  // One control byte, 18 characters of "quorva-chunked-v1:" and one digit.
  EXPECT_EQ(encode_manifest({3, ""}).size(), 20u);
}

TEST_F(ChunkedTest, OverwritingRemovesTheOldGeneration) {
  ASSERT_TRUE(store_.put("k", pattern(2000, 1)));  // 3 chunks
  const auto first = manifest_of(fake_->raw("k"));
  ASSERT_TRUE(store_.put("k", pattern(1000, 2)));  // 2 chunks
  const auto second = manifest_of(fake_->raw("k"));
  ASSERT_TRUE(first && second);
  // A fresh generation gives the new chunks keys of their own, so the old ones stay readable until
  // the manifest changes.
  EXPECT_NE(first->generation, second->generation);
  // 1000 bytes make chunks of 768 and 232, which with the manifest gives three entries.
  EXPECT_EQ(keys_of("k").size(), 3u);
  EXPECT_EQ(read("k"), pattern(1000, 2));

  ASSERT_TRUE(store_.put("k", pattern(100, 3)));
  EXPECT_EQ(keys_of("k"), std::set<std::string>{"k"});
  EXPECT_EQ(read("k"), pattern(100, 3));
}

TEST_F(ChunkedTest, DeleteRemovesChunksThenTheKey) {
  ASSERT_TRUE(store_.put("k", pattern(2000)));
  fake_->clear_calls();
  ASSERT_TRUE(store_.remove("k"));
  EXPECT_TRUE(keys_of("k").empty());
  const auto calls = fake_->calls();
  ASSERT_FALSE(calls.empty());
  // With the key removed last, a deletion that breaks off midway leaves the manifest in place, and
  // a second attempt can still find the remaining chunks.
  EXPECT_EQ(calls.back().op, Op::remove);
  EXPECT_EQ(calls.back().key, "k");

  // A plain key costs one probe of chunk 0 of the original layout.
  ASSERT_TRUE(store_.put_text("p", "plain"));
  fake_->clear_calls();
  ASSERT_TRUE(store_.remove("p"));
  std::size_t probes = 0;
  for (const auto& c : fake_->calls()) probes += c.key == std::string("p\x1F" "c0");
  EXPECT_EQ(probes, 1u);
  EXPECT_EQ(fake_->raw("p"), std::nullopt);
  // Removing a key that was never stored counts as success.
  EXPECT_TRUE(store_.remove("never"));
}

// Values written in the original layout are read, replaced and deleted.
TEST_F(ChunkedTest, ReadsTheOriginalLayout) {
  // Writes straight into the fake, since put makes only the newer layout. The chunk lengths 3, 2
  // and 1 show that the reader joins what it finds and does not expect full chunks.
  auto write_v1 = [&](std::string_view key) {
    fake_->set_raw(key, "\x1Equorva-chunked-v1:3");
    fake_->set_raw(chunk_key(key, "", 0), "aaa");
    fake_->set_raw(chunk_key(key, "", 1), "bb");
    fake_->set_raw(chunk_key(key, "", 2), "c");
  };
  write_v1("k");
  EXPECT_EQ(read("k"), Bytes({'a', 'a', 'a', 'b', 'b', 'c'}));

  ASSERT_TRUE(store_.put("k", pattern(900)));
  EXPECT_EQ(fake_->raw(chunk_key("k", "", 0)), std::nullopt);
  // The manifest and two new chunks (768 and 132 bytes); a leftover chunk of the original layout
  // would raise the count.
  EXPECT_EQ(keys_of("k").size(), 3u);
  EXPECT_EQ(read("k"), pattern(900));

  write_v1("s");
  ASSERT_TRUE(store_.put_text("s", "short"));
  EXPECT_EQ(keys_of("s"), std::set<std::string>{"s"});

  write_v1("d");
  ASSERT_TRUE(store_.remove("d"));
  EXPECT_TRUE(keys_of("d").empty());
}

TEST_F(ChunkedTest, MissingChunkReadsAsAbsentWithAWarning) {
  CapturedLog logged;
  fake_->set_raw("k", "\x1Equorva-chunked-v1:3");
  fake_->set_raw(chunk_key("k", "", 0), "a");
  fake_->set_raw(chunk_key("k", "", 2), "c");
  // Chunk 1 is the gap. Reading stops there, so the warning reports one chunk although chunk 2
  // exists, and the caller gets an absent value instead of a shortened one.
  EXPECT_EQ(read("k"), std::nullopt);
  ASSERT_EQ(logged.records.size(), 1u);
  EXPECT_EQ(logged.records[0].level, log::Level::warn);
  EXPECT_EQ(logged.records[0].message, "chunked secret value is missing a chunk; treating as absent");
  EXPECT_EQ(logged.records[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"expected", "3"}, {"got", "1"}}));
}

// A count is decimal digits with at most one leading plus, and may be no more than 1024. The two
// twenty-digit numbers lie on either side of the 64-bit limit: one overflows, the other fits but
// exceeds the cap. A generation must be non-empty lower-case hex, and 33 characters are too many.
// Text that fails to parse is treated as a plain value.
TEST_F(ChunkedTest, ManifestGrammar) {
  const std::string p1 = "\x1Equorva-chunked-v1:";
  const std::string p2 = "\x1Equorva-chunked-v2:";
  const std::pair<std::string, std::optional<Manifest>> cases[] = {
      {p1 + "2", Manifest{2, ""}},
      {p1 + "+2", Manifest{2, ""}},
      {p1 + "007", Manifest{7, ""}},
      {p1 + "0", Manifest{0, ""}},
      {p1 + "1024", Manifest{1024, ""}},
      {p1 + "1025", std::nullopt},  // beyond the cap
      {p1 + "-2", std::nullopt},
      {p1 + "2 ", std::nullopt},
      {p1 + " 2", std::nullopt},
      {p1, std::nullopt},
      {p1 + "+", std::nullopt},
      {p1 + "++2", std::nullopt},
      {p1 + "18446744073709551616", std::nullopt},
      {p1 + "18446744073709551615", std::nullopt},
      {p1 + "2\xff", std::nullopt},
      {"quorva-chunked-v1:2", std::nullopt},
      {p2 + "0123456789abcdef:3", Manifest{3, "0123456789abcdef"}},
      {p2 + "a:+3", Manifest{3, "a"}},
      {p2 + "ABCD:3", std::nullopt},
      {p2 + ":3", std::nullopt},
      {p2 + "ab:", std::nullopt},
      {p2 + "ab", std::nullopt},
      {p2 + std::string(33, 'a') + ":3", std::nullopt},
      {p2 + "ab:3:4", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ChunkedSecretStore::parse_manifest(as_bytes(text)), expected) << text.substr(1);
}

TEST_F(ChunkedTest, ZeroChunkManifestIsAnEmptyValue) {
  fake_->set_raw("k", "\x1Equorva-chunked-v1:0");
  // The value is present and empty, which is not the same as absent. put itself refuses an empty
  // value.
  EXPECT_EQ(read("k"), Bytes{});
}

TEST_F(ChunkedTest, ShortValueThatLooksLikeAManifestReadsBackAsItself) {
  const std::string tricky = "\x1Equorva-chunked-v1:+2";
  ASSERT_TRUE(store_.put_text("k", tricky));
  // Stored as it is, the text would be taken for a manifest of two chunks that do not exist and
  // would read as absent, so put has to store it in another form despite its length.
  EXPECT_NE(fake_->raw("k"), tricky);
  EXPECT_EQ(read("k"), Bytes(tricky.begin(), tricky.end()));
}

// The process dies after k writes of a long put: the key then reads as the old or the new value,
// never as a mix of both.
TEST_F(ChunkedTest, InterruptedPutNeverSplices) {
  const auto old_value = pattern(2000, 1);
  const auto new_value = pattern(2100, 9);
  for (std::size_t k = 0; k <= 7; ++k) {
    auto fake = std::make_shared<FakeSecretStore>();
    ChunkedSecretStore store(fake);
    ASSERT_TRUE(store.put("k", old_value));
    // Armed only after the old value is stored, so k counts the writes of the second put alone.
    fake->interrupt_after_writes(k);
    const bool ok = store.put("k", new_value).has_value();
    fake->clear_faults();
    // A new object stands for the restarted process and can know only what the fake holds.
    auto got = ChunkedSecretStore(fake).get("k");
    ASSERT_TRUE(got && *got) << k;
    // 2100 bytes make three chunks, so the manifest is write 1 + 3 + 1 = 5. Below that the old
    // manifest still rules. From 5 on the new one does, and the result of put is left unchecked
    // because the cut may fall in the clean-up.
    if (k < 5) {  // the unfinished-write marker, 3 chunks, then the manifest
      EXPECT_FALSE(ok);
      EXPECT_EQ(**got, old_value) << k;
    } else {
      EXPECT_EQ(**got, new_value) << k;
    }
  }
}

// A write killed before its manifest landed leaves chunks that no manifest names; in a store with a quota
// (a user's kernel keys) they would pile up until every write fails. The key's next write or deletion
// removes them.
TEST_F(ChunkedTest, ChunksOfAKilledWriteGoWithTheNextWriteOrDeletion) {
  for (const bool then_delete : {false, true}) {
    SCOPED_TRACE(then_delete ? "then deleted" : "then written");
    auto fake = std::make_shared<FakeSecretStore>();
    ASSERT_TRUE(ChunkedSecretStore(fake).put("k", pattern(2000, 1)));
    const auto whole = fake->entries();
    // At k = 2 the marker and one chunk have landed, at k = 4 the marker and all three.
    for (std::size_t k = 2; k <= 4; ++k) {  // the marker and some or all of the chunks, never the manifest
      fake->interrupt_after_writes(k);
      EXPECT_FALSE(ChunkedSecretStore(fake).put("k", pattern(2100, static_cast<std::uint8_t>(k))).has_value());
      fake->clear_faults();
      EXPECT_GT(fake->entries().size(), whole.size()) << "the killed write left its chunks";
      ChunkedSecretStore store(fake);
      ASSERT_EQ(store.get("k")->value(), pattern(2000, 1));
      if (then_delete) {
        ASSERT_TRUE(store.remove("k"));
        EXPECT_TRUE(fake->entries().empty());
        // Puts the starting value back, so that the next k again begins with one whole value.
        ASSERT_TRUE(store.put("k", pattern(2000, 1)));
      } else {
        ASSERT_TRUE(store.put("k", pattern(2000, 1)));
        // Only the number of entries is compared, as the new generation gives the chunks other
        // keys than those in whole.
        EXPECT_EQ(fake->entries().size(), whole.size()) << "the manifest and its three chunks, nothing else";
      }
    }
  }
}

TEST_F(ChunkedTest, QuotaFailureMidPutKeepsTheOldValueAndNoNewChunks) {
  const auto old_value = pattern(2000, 1);
  ASSERT_TRUE(store_.put("k", old_value));
  const auto before = fake_->entries();
  // 3000 bytes need four chunks. The first 768 bytes fit into the extra 1000 and the second do
  // not, so the failure comes when there is already something to undo.
  fake_->set_quota(fake_->used_bytes() + 1000);  // room for one more chunk, not for all
  auto r = store_.put("k", pattern(3000, 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Backend);
  EXPECT_EQ(fake_->entries(), before);
  EXPECT_EQ(read("k"), old_value);
}

TEST_F(ChunkedTest, FailedManifestWriteDropsTheNewChunks) {
  ASSERT_TRUE(store_.put("k", pattern(2000, 1)));
  const auto before = fake_->entries();
  // The predicate matches the bare key only, so the chunks are written and the manifest is the
  // write that fails.
  fake_->inject({Op::put, [](std::string_view key) { return key == "k"; }, StorageError::backend("x"), 1});
  ASSERT_FALSE(store_.put("k", pattern(1600, 2)));
  EXPECT_EQ(fake_->entries(), before);
  EXPECT_EQ(read("k"), pattern(2000, 1));
}

// The store reported a failure after the manifest landed: the new value stays whole and the old
// generation goes.
TEST_F(ChunkedTest, ManifestThatLandedDespiteAnErrorStaysWhole) {
  ASSERT_TRUE(store_.put("k", pattern(2000, 1)));
  fake_->inject({Op::put, [](std::string_view key) { return key == "k"; }, StorageError::backend("link"), 1, true});
  auto r = store_.put("k", pattern(1600, 2));
  // The caller gets the error although the new value is in place, so a failed put does not prove
  // that the old value is still there.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::backend("link"));
  EXPECT_EQ(read("k"), pattern(1600, 2));
  EXPECT_EQ(keys_of("k").size(), 4u);  // the manifest and three chunks
}

TEST_F(ChunkedTest, GarbageManifestsCannotLoopForever) {
  // Beyond the cap: not a manifest, so it is a plain value.
  const std::string huge = "\x1Equorva-chunked-v1:999999999999999999";
  fake_->set_raw("k", huge);
  EXPECT_EQ(read("k"), Bytes(huge.begin(), huge.end()));
  fake_->clear_calls();
  ASSERT_TRUE(store_.remove("k"));
  // A small bound shows that the huge number in the text is not used as a count of chunks to
  // delete.
  EXPECT_LE(fake_->calls().size(), 4u);

  // Within the cap but with no chunks: absent, and its deletion is bounded by the cap.
  fake_->set_raw("k", "\x1Equorva-chunked-v1:1024");
  EXPECT_EQ(read("k"), std::nullopt);
  fake_->clear_calls();
  ASSERT_TRUE(store_.put_text("k", "fresh"));
  // Replacing the value may try each of the 1024 chunks the old manifest claims, plus a few calls
  // for the key itself.
  EXPECT_LE(fake_->calls().size(), 1024u + 3u);
  EXPECT_EQ(read("k"), Bytes({'f', 'r', 'e', 's', 'h'}));

  // Stray chunks of the original layout under a plain value: deletion probes them away, up to the cap.
  for (int i = 0; i < 5; ++i) fake_->set_raw(chunk_key("k", "", static_cast<std::uint64_t>(i)), "x");
  // The key holds the plain value "fresh" here, so no manifest leads to c0 to c4. Finding chunk 0
  // has to make the deletion go on to the ones after it.
  ASSERT_TRUE(store_.remove("k"));
  EXPECT_TRUE(keys_of("k").empty());
}

TEST_F(ChunkedTest, ValuesBeyondTheCapAreRefused) {
  // One byte more than 1024 chunks of 768 can hold, which would need a 1025th chunk that no valid
  // manifest could count.
  auto r = store_.put("k", Bytes(kMaxChunks * kChunkSize + 1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Backend);
  EXPECT_TRUE(fake_->entries().empty());
}

TEST_F(ChunkedTest, StoreErrorsPassThrough) {
  ASSERT_TRUE(store_.put("k", pattern(2000)));
  const auto manifest = manifest_of(fake_->raw("k"));
  fake_->inject({Op::get, [](std::string_view key) { return key == "k"; }, StorageError::backend("down"), 1});
  // A failing store must stay distinguishable from a missing value, or a caller could take a
  // passing fault for a secret that was never set.
  EXPECT_EQ(store_.get("k").error(), StorageError::backend("down"));
  // The generation is made anew by each put, so the key of chunk 1 has to be built from the stored
  // manifest.
  const std::string chunk1 = chunk_key("k", manifest->generation, 1);
  fake_->inject({Op::get, [chunk1](std::string_view key) { return key == chunk1; }, StorageError::backend("c"), 1});
  EXPECT_EQ(store_.get("k").error(), StorageError::backend("c"));
  // An empty predicate matches whichever key is written next.
  fake_->inject({Op::put, {}, StorageError::backend("full"), 1});
  EXPECT_EQ(store_.put_text("short", "v").error(), StorageError::backend("full"));
  EXPECT_EQ(store_.put("k", Bytes{}).error().kind(), StorageError::Backend);
  // Neither the read errors nor the refused empty value changed what was stored.
  EXPECT_EQ(read("k"), pattern(2000));
}

// Reads through a fake store, running `hook` once, just before the first chunk read.
class HookedStore : public SecretStore {
 public:
  HookedStore(std::shared_ptr<FakeSecretStore> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override {
    return inner_->put(key, value);
  }
  StorageResult<std::optional<Bytes>> get(std::string_view key) override {
    // A separator in the key marks a chunk read, so the manifest has been read by then. exchange
    // empties hook_ before the call, which limits the hook to one run.
    if (hook_ && key.find('\x1F') != std::string_view::npos) std::exchange(hook_, nullptr)();
    return inner_->get(key);
  }
  StorageResult<void> remove(std::string_view key) override { return inner_->remove(key); }

 private:
  std::shared_ptr<FakeSecretStore> inner_;
  std::function<void()> hook_;
};

TEST_F(ChunkedTest, ReaderFollowsAConcurrentSwitch) {
  ASSERT_TRUE(store_.put("k", pattern(2000, 1)));
  // The hook writes through store_, which sits directly on the fake and bypasses the HookedStore.
  // Its put replaces the manifest and removes the generation the reader is about to fetch.
  auto hooked = std::make_shared<HookedStore>(fake_, [this] { ASSERT_TRUE(store_.put("k", pattern(1800, 4))); });
  auto got = ChunkedSecretStore(hooked).get("k");
  ASSERT_TRUE(got && *got);
  // The reader's first manifest now names chunks that are gone. It has to go back to the key for
  // the new generation, not report the value as absent.
  EXPECT_EQ(**got, pattern(1800, 4));
}

}  // namespace
}  // namespace quorva::storage::chunked
