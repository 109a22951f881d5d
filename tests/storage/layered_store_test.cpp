#include "storage/layered_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "ipc/persistence.hpp"
#include "state/app_state.hpp"
#include "state/identity.hpp"
#include "storage/chunked.hpp"
#include "storage/keychain.hpp"
#include "support/fake_secret_store.hpp"
#include "support/temp_home.hpp"

namespace quorva::storage {
namespace {

using testing::FakeSecretStore;
using Op = FakeSecretStore::Op;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_of(const StorageResult<std::optional<Bytes>>& got) {
  if (!got) return "error:" + std::string(got.error().code());
  if (!*got) return "absent";
  return std::string(as_text(**got));
}

// The kernel store's refusal for the user's key quota.
StorageError quota_full() { return map_err(KeyringFailure::from_errno(EDQUOT, "add_key")); }

std::size_t successful(const FakeSecretStore& store, Op op) {
  std::size_t n = 0;
  for (const auto& call : store.calls()) n += (call.op == op && !call.failed) ? 1 : 0;
  return n;
}

class LayeredStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSecretStore> kernel_ = std::make_shared<FakeSecretStore>();
  std::shared_ptr<FakeSecretStore> durable_ = std::make_shared<FakeSecretStore>();
  LayeredSecretStore store_{kernel_, durable_};

  void fail(FakeSecretStore& layer, Op op, int times = -1,
            StorageError error = StorageError::backend("the keyring is locked")) {
    layer.inject({op, {}, std::move(error), times, false});
  }
};

TEST_F(LayeredStoreTest, KernelHitIsReturnedAndCopiedUpWhenTheDurableLayerLacksIt) {
  struct Case {
    const char* name;
    std::optional<std::string> durable;  // what the durable layer holds
    bool durable_get_fails;
    bool durable_put_fails;
    std::optional<std::string> durable_after;
  };
  const Case cases[] = {
      {"in sync", "A", false, false, "A"},
      {"missing above", std::nullopt, false, false, "A"},
      {"different above", "B", false, false, "A"},
      {"durable read fails", "B", true, false, "B"},
      {"copy-up fails", std::nullopt, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = std::make_shared<FakeSecretStore>();
    auto durable = std::make_shared<FakeSecretStore>();
    kernel->set_raw("k", "A");
    if (c.durable) durable->set_raw("k", *c.durable);
    if (c.durable_get_fails) durable->inject({Op::get, {}, StorageError::backend("locked"), -1, false});
    if (c.durable_put_fails) durable->inject({Op::put, {}, StorageError::backend("locked"), -1, false});
    LayeredSecretStore store(kernel, durable);

    EXPECT_EQ(text_of(store.get("k")), "A");  // never an error: the kernel answered
    EXPECT_EQ(durable->raw("k"), c.durable_after);
    EXPECT_EQ(kernel->raw("k"), "A");
  }
}

TEST_F(LayeredStoreTest, KeyAbsentFromKernelIsReadFromDurableLayerAndPutBack) {
  durable_->set_raw("k", "durable value");
  EXPECT_EQ(text_of(store_.get("k")), "durable value");
  EXPECT_EQ(kernel_->raw("k"), "durable value");

  // The kernel refusing the copy does not fail the read, and leaves no partial key.
  durable_->set_raw("j", "other");
  fail(*kernel_, Op::put, 1, quota_full());
  EXPECT_EQ(text_of(store_.get("j")), "other");
  EXPECT_EQ(kernel_->raw("j"), std::nullopt);

  EXPECT_EQ(text_of(store_.get("never")), "absent");
  EXPECT_EQ(durable_->count(Op::put), 0u);
}

TEST_F(LayeredStoreTest, KeyAbsentFromKernelIsAnErrorWhenTheDurableLayerFails) {
  durable_->set_raw("k", "durable value");
  fail(*durable_, Op::get);
  auto got = store_.get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Backend);
  EXPECT_EQ(got.error().message(), "secret backend unavailable: the keyring is locked");
  EXPECT_TRUE(kernel_->entries().empty());
  EXPECT_EQ(durable_->count(Op::put) + durable_->count(Op::remove), 0u);
}

TEST_F(LayeredStoreTest, KernelErrorIsReturnedWithoutAskingTheDurableLayer) {
  durable_->set_raw("k", "durable value");
  fail(*kernel_, Op::get, -1, StorageError::serialization("invalid base64 padding"));
  auto got = store_.get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Serialization);
  EXPECT_EQ(durable_->count(Op::get), 0u);
}

TEST_F(LayeredStoreTest, KernelHitAsksTheDurableLayerOncePerValue) {
  kernel_->set_raw("k", "A");
  durable_->set_raw("k", "A");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(store_.get("k")), "A");
  EXPECT_EQ(durable_->count(Op::get), 1u);

  // A value the layers were not seen to share is checked again (and copied up).
  kernel_->set_raw("k", "B");
  EXPECT_EQ(text_of(store_.get("k")), "B");
  EXPECT_EQ(durable_->count(Op::get), 2u);
  EXPECT_EQ(durable_->raw("k"), "B");

  // A failed check is not remembered: the next read asks again.
  kernel_->set_raw("j", "C");
  fail(*durable_, Op::get, 1);
  EXPECT_EQ(text_of(store_.get("j")), "C");
  EXPECT_EQ(text_of(store_.get("j")), "C");
  EXPECT_EQ(durable_->raw("j"), "C");
}

TEST_F(LayeredStoreTest, PutWritesTheDurableLayerFirst) {
  kernel_->set_raw("k", "old");
  durable_->set_raw("k", "old");

  // Durable failure: the put fails and the kernel is not touched.
  fail(*durable_, Op::put, 1);
  auto refused = store_.put("k", bytes_of("new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageError::Backend);
  EXPECT_EQ(kernel_->raw("k"), "old");
  EXPECT_EQ(kernel_->count(Op::put) + kernel_->count(Op::remove), 0u);

  ASSERT_TRUE(store_.put("k", bytes_of("new")));
  EXPECT_EQ(durable_->raw("k"), "new");
  EXPECT_EQ(kernel_->raw("k"), "new");
}

TEST_F(LayeredStoreTest, FailedKernelWriteDeletesTheKernelCopy) {
  kernel_->set_raw("k", "old");
  durable_->set_raw("k", "old");

  fail(*kernel_, Op::put, 1, quota_full());
  ASSERT_TRUE(store_.put("k", bytes_of("new")));
  EXPECT_EQ(durable_->raw("k"), "new");
  EXPECT_EQ(kernel_->raw("k"), std::nullopt);  // no stale "old" to shadow "new"
  EXPECT_EQ(text_of(store_.get("k")), "new");
  EXPECT_EQ(kernel_->raw("k"), "new");

  // When even the delete fails, the stale copy may stay: the put must not claim success.
  fail(*kernel_, Op::put, 1, quota_full());
  fail(*kernel_, Op::remove, 1, StorageError::backend("keyctl: I/O error"));
  auto put = store_.put("k", bytes_of("newer"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), quota_full());
}

TEST_F(LayeredStoreTest, RemoveDeletesTheDurableLayerFirst) {
  kernel_->set_raw("k", "v");
  durable_->set_raw("k", "v");

  fail(*durable_, Op::remove, 1);
  ASSERT_FALSE(store_.remove("k"));
  EXPECT_EQ(kernel_->raw("k"), "v");
  EXPECT_EQ(durable_->raw("k"), "v");
  EXPECT_EQ(kernel_->count(Op::remove), 0u);

  fail(*kernel_, Op::remove, 1);
  ASSERT_FALSE(store_.remove("k"));
  EXPECT_EQ(durable_->raw("k"), std::nullopt);

  ASSERT_TRUE(store_.remove("k"));
  EXPECT_TRUE(kernel_->entries().empty());
  EXPECT_TRUE(durable_->entries().empty());
  EXPECT_EQ(text_of(store_.get("k")), "absent");
}

TEST_F(LayeredStoreTest, KernelOnlyModeUsesTheKernelAlone) {
  LayeredSecretStore kernel_only(kernel_, nullptr);
  EXPECT_FALSE(kernel_only.has_durable_layer());
  EXPECT_EQ(kernel_only.layers(), "kernel keyring");
  EXPECT_EQ(store_.layers(), "kernel keyring, Secret Service");

  ASSERT_TRUE(kernel_only.put("k", bytes_of("v")));
  EXPECT_EQ(text_of(kernel_only.get("k")), "v");
  ASSERT_TRUE(kernel_only.remove("k"));
  EXPECT_EQ(text_of(kernel_only.get("k")), "absent");
  EXPECT_EQ(kernel_->count(Op::put), 1u);
}

TEST_F(LayeredStoreTest, ChunkedValuesAreHeldWholeByBothLayers) {
  chunked::ChunkedSecretStore chunked(std::shared_ptr<SecretStore>(&store_, [](SecretStore*) {}));
  Bytes value(2000);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(chunked.put("paired_devices", value));
  EXPECT_EQ(kernel_->entries(), durable_->entries());
  EXPECT_EQ(kernel_->entries().size(), 4u);  // manifest and three chunks

  // A reboot empties the kernel; every entry comes back from the durable layer.
  for (const auto& [key, _] : kernel_->entries()) ASSERT_TRUE(kernel_->remove(key));
  auto got = chunked.get("paired_devices");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, value);
  EXPECT_EQ(kernel_->entries(), durable_->entries());
}

// A durable layer whose reads of one key stop half-way until told to go on (or a time-out passes), so a
// write can be slipped between a repairing read's durable read and its repair.
class PausingStore : public SecretStore {
 public:
  explicit PausingStore(std::shared_ptr<FakeSecretStore> inner) : inner_(std::move(inner)) {}
  StorageResult<void> put(std::string_view key, std::span<const std::uint8_t> value) override {
    return inner_->put(key, value);
  }
  StorageResult<void> remove(std::string_view key) override { return inner_->remove(key); }
  StorageResult<std::optional<Bytes>> get(std::string_view key) override {
    auto result = inner_->get(key);
    if (pause_next_.exchange(false)) {
      in_read_.set_value();
      (void)go_on_.wait_for(std::chrono::milliseconds(300));
    }
    return result;
  }
  std::future<void> pause_next_read() {
    pause_next_ = true;
    return in_read_.get_future();
  }
  void go_on() { go_on_promise_.set_value(); }

 private:
  std::shared_ptr<FakeSecretStore> inner_;
  std::atomic<bool> pause_next_{false};
  std::promise<void> in_read_;
  std::promise<void> go_on_promise_;
  std::shared_future<void> go_on_ = go_on_promise_.get_future().share();
};

TEST_F(LayeredStoreTest, RepairingReadNeverUndoesAConcurrentWrite) {
  enum class Repair { put_back, copy_up };
  for (Repair repair : {Repair::put_back, Repair::copy_up}) {
    SCOPED_TRACE(repair == Repair::put_back ? "put-back" : "copy-up");
    auto kernel = std::make_shared<FakeSecretStore>();
    auto durable_data = std::make_shared<FakeSecretStore>();
    auto durable = std::make_shared<PausingStore>(durable_data);
    LayeredSecretStore store(kernel, durable);
    if (repair == Repair::put_back) durable_data->set_raw("k", "old");  // after a reboot
    else kernel->set_raw("k", "old");                                    // written before the service existed

    auto reading = durable->pause_next_read();
    auto reader = std::async(std::launch::async, [&] { return text_of(store.get("k")); });
    reading.wait();
    auto writer = std::async(std::launch::async, [&] { return static_cast<bool>(store.put("k", bytes_of("new"))); });
    // Without serialisation the write lands now, inside the read; with it, it waits for the read.
    (void)writer.wait_for(std::chrono::milliseconds(100));
    durable->go_on();
    EXPECT_EQ(reader.get(), "old");
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(kernel->raw("k"), "new");
    EXPECT_EQ(durable_data->raw("k"), "new");
    EXPECT_EQ(text_of(store.get("k")), "new");
  }
}

// Boot over a durable layer that exists but refuses (a locked keyring): the identity is kept in memory
// for this run and nothing is written to either layer; list writers refuse.
TEST_F(LayeredStoreTest, BootOverALockedDurableLayerWritesNothing) {
  testing::TempHome home;
  durable_->set_raw(std::string(state::kNoiseStaticKey), std::string(64, '\x01'));
  for (Op op : {Op::get, Op::put, Op::remove}) fail(*durable_, op);
  auto backend = std::make_shared<LayeredSecretStore>(kernel_, durable_);

  auto state = state::AppState::boot(backend);
  ASSERT_TRUE(state->static_keypair);
  EXPECT_NE(state->static_keypair->public_key, crypto::Key32{});
  EXPECT_EQ(successful(*durable_, Op::put) + successful(*durable_, Op::remove), 0u);
  EXPECT_EQ(kernel_->count(Op::put) + kernel_->count(Op::remove), 0u);

  auto& store = *state->secret_store;
  auto appended = ipc::persistence::append_revocation(store, "ab12");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind(), ipc::IpcError::Kind::storage_error);
  EXPECT_FALSE(ipc::persistence::persist_devices(store, {}));
  EXPECT_TRUE(kernel_->entries().empty());
  EXPECT_EQ(durable_->entries().size(), 1u);
  EXPECT_EQ(durable_->raw(std::string(state::kNoiseStaticKey)), std::string(64, '\x01'));

  // Unlocked, the next start reads the stored identity.
  durable_->clear_faults();
  auto again = state::AppState::boot(backend);
  crypto::Key32 expected{};
  expected.fill(0x01);
  EXPECT_EQ(again->static_keypair->public_key, expected);
}

// Waiting for a default keyring: the kernel alone serves every call; once one is attached, what the kernel
// holds (the keys this store wrote or read, and those the kernel lists) is written to it, a key removed
// meanwhile is not, a copy that fails is repaired by the next read, and writes go to both layers.
TEST(LayeredStoreAwaitingAKeyring, AttachCopiesWhatTheKernelHoldsAndThenRunsBothLayers) {
  auto kernel = std::make_shared<FakeSecretStore>();
  kernel->set_raw("from_an_earlier_run", "E");
  kernel->set_raw("read_this_run", "R");
  LayeredSecretStore store(kernel, nullptr, DurableLayer::awaiting);
  EXPECT_EQ(store.durable_state(), DurableLayer::awaiting);
  EXPECT_FALSE(store.has_durable_layer());

  ASSERT_TRUE(store.put("written", bytes_of("W")));
  ASSERT_TRUE(store.put("removed", bytes_of("X")));
  ASSERT_TRUE(store.remove("removed"));
  EXPECT_EQ(text_of(store.get("read_this_run")), "R");
  ASSERT_TRUE(store.put("copy_fails", bytes_of("F")));

  auto durable = std::make_shared<FakeSecretStore>();
  durable->inject({Op::put, [](std::string_view key) { return key == "copy_fails"; },
                   StorageError::backend("quota"), 1, false});
  const auto attached = store.attach_durable(durable, {"from_an_earlier_run", "removed"});
  EXPECT_EQ(attached.copied, 3u);
  EXPECT_EQ(attached.failed, 1u);
  EXPECT_EQ(store.durable_state(), DurableLayer::active);
  EXPECT_TRUE(store.has_durable_layer());
  EXPECT_EQ(durable->entries(), (std::map<std::string, std::string>{
                                    {"from_an_earlier_run", "E"}, {"read_this_run", "R"}, {"written", "W"}}));

  // The failed copy is made by the next read; a write lands in both layers; a second attach changes nothing.
  EXPECT_EQ(text_of(store.get("copy_fails")), "F");
  EXPECT_EQ(durable->raw("copy_fails"), "F");
  ASSERT_TRUE(store.put("later", bytes_of("L")));
  EXPECT_EQ(durable->raw("later"), "L");
  EXPECT_EQ(kernel->raw("later"), "L");
  auto other = std::make_shared<FakeSecretStore>();
  EXPECT_EQ(store.attach_durable(other, {"later"}).copied, 0u);
  EXPECT_TRUE(other->entries().empty());
}

}  // namespace
}  // namespace quorva::storage
