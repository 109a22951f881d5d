// A Secret Service whose default keyring is missing or locked (the keyring_standin program on a private bus):
// the backend starts on the kernel key store alone with one warning, asks for a keyring in the background and
// writes what the kernel holds to it once the prompt is granted; a dismissed or unanswered prompt leaves it
// kernel-only (a dismissed one is not shown again at the next start), and a locked keyring stays the durable
// layer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "storage/keychain.hpp"
#include "storage/layered_store.hpp"
#include "support/keyring_session.hpp"
#include "support/keyring_standin.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"

namespace quorva::storage {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto* const kSessionKeyring = ::testing::AddGlobalTestEnvironment(new testing::FreshSessionKeyring);

constexpr std::string_view kTarget = "quorva_desktop_lib::storage::layered_store";
constexpr std::string_view kNoDefaultWarning =
    "the Secret Service has no default keyring; secrets are kept in the kernel key store only until it has one, "
    "and pairings made before then will not survive a reboot; to keep them, create a keyring in the desktop's "
    "Passwords and Keys app (Seahorse), set it as the default, then restart the program";
constexpr std::string_view kCreated = "default keyring created; the kernel key store's secrets were copied to it";
constexpr std::string_view kNotCreated = "no default keyring was created; secrets stay in the kernel key store only";

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string text_of(const StorageResult<std::optional<Bytes>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "absent";
  return std::string(as_text(**r));
}

// The layered store's log records, with a wait for one of them (the background thread writes them).
class LayeredLog {
 public:
  LayeredLog() {
    log::set_capture_hook([this](const log::Record& r) {
      if (r.target != kTarget) return;
      std::lock_guard lock(mutex_);
      records_.push_back(r);
      changed_.notify_all();
    });
  }
  ~LayeredLog() { log::set_capture_hook(nullptr); }

  std::optional<log::Record> wait_for(std::string_view message, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<log::Record> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_)
        if (r.message == message) found = r;
      return found.has_value();
    });
    return found;
  }
  std::size_t warnings() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.level == log::Level::warn ? 1 : 0;
    return n;
  }
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == message ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<log::Record> records_;
};

std::string field(const log::Record& r, std::string_view name) {
  for (const auto& [k, v] : r.fields)
    if (k == name) return v;
  return "<absent>";
}

class DefaultKeyringTest : public ::testing::Test {
 protected:
  SecretServiceEndpoint endpoint() const {
    SecretServiceEndpoint e;
    e.service = cleanup_.service();
    e.bus_address = bus_.address();
    return e;
  }

  testing::TempDir dir_;
  testing::PrivateSessionBus bus_{dir_.path(), testing::PrivateSessionBus::Activation::none};
  testing::ServiceKeysCleanup cleanup_{testing::unique_keyring_service("default-keyring")};
};

// The grant: what the kernel held from before (an earlier run this boot) and what is written afterwards both
// land in the new keyring, and from then on reads and writes go through both layers.
TEST_F(DefaultKeyringTest, GrantedPromptCopiesTheKernelsSecretsIntoTheNewKeyring) {
  KeychainStore kernel(cleanup_.service());
  ASSERT_TRUE(kernel.put("noise_static_v1", bytes_of("identity")));
  ASSERT_TRUE(kernel.put("paired_devices", bytes_of("[phone]")));
  testing::KeyringStandin standin(bus_.address(), {"--no-default", "--create=grant"});
  LayeredLog log;

  auto store = make_secret_backend(endpoint());
  ASSERT_TRUE(log.wait_for(kNoDefaultWarning, 5s));
  const auto created = log.wait_for(kCreated, 60s);
  ASSERT_TRUE(created) << "the keyring was never attached";
  EXPECT_EQ(field(*created, "copied"), "2");
  EXPECT_EQ(field(*created, "failed"), "0");
  EXPECT_EQ(store->durable_state(), DurableLayer::active);
  EXPECT_EQ(log.warnings(), 1u);

  ASSERT_TRUE(store->put("revoked_peer_fingerprints", bytes_of("[]")));
  const auto items = standin.items();
  EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(items.at("noise_static_v1"), crypto::base64::encode(bytes_of("identity")));
  EXPECT_EQ(items.at("paired_devices"), crypto::base64::encode(bytes_of("[phone]")));
  EXPECT_EQ(items.at("revoked_peer_fingerprints"), crypto::base64::encode(bytes_of("[]")));
  const auto calls = standin.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateCollection"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Prompt"), 1);
}

// A prompt the user dismisses or never answers: the store stays on the kernel (usable, with the one
// warning), the unanswered prompt is dismissed when the wait ends, and the keyring holds nothing.
TEST_F(DefaultKeyringTest, DismissedOrUnansweredPromptLeavesTheKernelLayerWorking) {
  struct Case {
    const char* create;
    std::chrono::milliseconds wait;
    const char* reason;
    int dismiss_calls;
  };
  const Case cases[] = {
      {"--create=dismiss", 60s, "the prompt was dismissed", 0},
      {"--create=ignore", 300ms,
       "secret backend unavailable: Secret Service: nobody answered the prompt within 300 ms", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    testing::TempDir dir;
    testing::PrivateSessionBus bus(dir.path(), testing::PrivateSessionBus::Activation::none);
    testing::KeyringStandin standin(bus.address(), {"--no-default", c.create});
    LayeredLog log;
    auto e = endpoint();
    e.bus_address = bus.address();
    e.prompt_timeout = c.wait;

    auto store = make_secret_backend(e);
    ASSERT_TRUE(store->put("noise_static_v1", bytes_of("identity")));
    EXPECT_EQ(text_of(store->get("noise_static_v1")), "identity");
    const auto ended = log.wait_for(kNotCreated, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(field(*ended, "reason"), c.reason);
    EXPECT_EQ(store->durable_state(), DurableLayer::awaiting);
    EXPECT_EQ(log.warnings(), 1u);
    EXPECT_EQ(log.count(kNoDefaultWarning), 1u);
    EXPECT_TRUE(standin.items().empty());
    ASSERT_TRUE(store->put("paired_devices", bytes_of("[phone]")));
    EXPECT_EQ(text_of(KeychainStore(cleanup_.service()).get("paired_devices")), "[phone]");
    const auto calls = standin.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Dismiss"), c.dismiss_calls);
  }
}

// The desktop's prompt comes once: a prompt the user dismissed is remembered in the marker file and the next
// start only warns (saying how to make the keyring); one nobody answered was not the user's answer, so the
// next start asks again. The marker is outside the keyring, which holds nothing.
TEST_F(DefaultKeyringTest, ADismissedPromptIsNotShownAgainAtTheNextStart) {
  struct Case {
    const char* create;
    std::chrono::milliseconds wait;
    bool remembered;
  };
  const Case cases[] = {{"--create=dismiss", 60s, true}, {"--create=ignore", 300ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    testing::TempDir dir;
    testing::PrivateSessionBus bus(dir.path(), testing::PrivateSessionBus::Activation::none);
    testing::KeyringStandin standin(bus.address(), {"--no-default", c.create});
    auto e = endpoint();
    e.bus_address = bus.address();
    e.prompt_timeout = c.wait;
    const auto marker = dir.path() / "data" / "com.quorva.desktop" / std::string(kKeyringPromptDismissedFile);

    {
      LayeredLog log;
      auto first = make_secret_backend(e, marker);
      const auto warned = log.wait_for(kNoDefaultWarning, 5s);
      ASSERT_TRUE(warned);
      EXPECT_EQ(field(*warned, "asking_for_one"), "true");
      const auto ended = log.wait_for(kNotCreated, 60s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(field(*ended, "asked_again"), c.remembered ? "false" : "true");
    }
    EXPECT_EQ(std::filesystem::exists(marker), c.remembered);

    LayeredLog log;
    auto second = make_secret_backend(e, marker);
    const auto warned = log.wait_for(kNoDefaultWarning, 5s);
    ASSERT_TRUE(warned);
    EXPECT_EQ(field(*warned, "asking_for_one"), c.remembered ? "false" : "true");
    EXPECT_EQ(log.warnings(), 1u);
    EXPECT_EQ(second->durable_state(), DurableLayer::awaiting);
    ASSERT_TRUE(second->put("noise_static_v1", bytes_of("identity")));
    if (!c.remembered) {
      ASSERT_TRUE(log.wait_for(kNotCreated, 60s));
    }
    const auto calls = standin.calls();
    const auto prompts = c.remembered ? 1 : 2;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateCollection"), prompts);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Prompt"), prompts);
    EXPECT_TRUE(standin.items().empty());
  }
}

// A locked keyring is not bypassed: the layer stays, says it is locked, and a write fails.
TEST_F(DefaultKeyringTest, LockedKeyringStaysTheDurableLayer) {
  testing::KeyringStandin standin(bus_.address(), {"--locked"});
  LayeredLog log;
  auto store = make_secret_backend(endpoint());
  EXPECT_EQ(store->durable_state(), DurableLayer::locked);
  EXPECT_TRUE(store->has_durable_layer());
  EXPECT_FALSE(store->put("noise_static_v1", bytes_of("identity")));
  EXPECT_EQ(text_of(KeychainStore(cleanup_.service()).get("noise_static_v1")), "absent");
  EXPECT_EQ(log.count(kNoDefaultWarning), 0u);
  const auto calls = standin.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateCollection"), 0);
}

}  // namespace
}  // namespace quorva::storage
