// The desktop core booted over the real secret layers, across simulated reboots: each start is a fresh
// `dbus-run-session` running the secret_boot stand-in, which starts gnome-keyring-daemon on the test's
// home, builds the program's secret backend and boots the application state. A reboot drops every
// kernel key the runs made and joins a fresh session keyring; the keyring files stay in the home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "storage/keychain.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"

namespace quorva::storage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

[[maybe_unused]] auto* const kSessionKeyring = ::testing::AddGlobalTestEnvironment(new testing::FreshSessionKeyring);

constexpr const char* kLayeredTarget = "quorva_desktop_lib::storage::layered_store";
constexpr const char* kKernelOnlyWarning =
    "no Secret Service on the session bus; secrets are kept in the kernel key store only and pairings will not "
    "survive a reboot";

std::size_t count_events(const json& report, std::string_view level, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : report.at("events"))
    n += (e.at("level") == level && e.at("message") == message) ? 1 : 0;
  return n;
}

std::string layers_logged(const json& report) {
  for (const auto& e : report.at("events"))
    if (e.at("target") == kLayeredTarget && e.at("message") == "secret store layers active")
      return e.at("fields").at("layers");
  return "<none>";
}

class SecretRebootTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  testing::TempDir scratch_;
  testing::ServiceKeysCleanup cleanup_{testing::unique_keyring_service("reboot")};
  const std::string password_ = "correct horse battery staple";

  enum class Bus { session, none };

  // One start of the program; the report it printed.
  json start(std::string_view keyring, bool pair, Bus bus = Bus::session) {
    const std::string program = (testing::standin_dir() / "secret_boot").string();
    std::vector<std::string> argv;
    if (bus == Bus::session) argv = {"/usr/bin/dbus-run-session", "--"};
    for (std::string a : {program, cleanup_.service(), std::string(keyring), password_}) argv.push_back(a);
    if (pair) argv.emplace_back("pair");
    const auto runtime = scratch_.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    testing::EnvChanges env = {
        {"XDG_RUNTIME_DIR", runtime.string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},             {"WAYLAND_DISPLAY", std::nullopt},
        {"SPDLOG_LEVEL", "info"},
    };
    auto run = testing::run_bounded(argv, env, 90s, scratch_.path());
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    last_took_ = run.took;
    // The report is the last line.
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::string line = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    auto report = json::parse(line, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
      ADD_FAILURE() << "no report; stdout:\n" << run.out << "\nstderr:\n" << run.err;
      return json::object();
    }
    return report;
  }

  // What a reboot does to the kernel key store: every key gone, a new session keyring.
  void reboot() {
    testing::invalidate_keys_with_prefix(KeychainStore(cleanup_.service()).description(""));
    ASSERT_TRUE(testing::join_fresh_session_keyring());
    ASSERT_EQ(kernel_get("noise_static_v1"), "absent");
  }

  std::string kernel_get(std::string_view key) {
    auto got = KeychainStore(cleanup_.service()).get(key);
    if (!got) return "error";
    return *got ? "value" : "absent";
  }

  // Any file under the home holding `text` as plain bytes.
  std::vector<std::filesystem::path> files_holding(std::string_view text) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.home())) {
      if (!entry.is_regular_file()) continue;
      if (testing::read_file(entry.path()).find(text) != std::string::npos) out.push_back(entry.path());
    }
    return out;
  }

  std::chrono::milliseconds last_took_{0};
};

TEST_F(SecretRebootTest, IdentityPairingsAndRevocationsSurviveAReboot) {
  const json first = start("unlocked", true);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.at("layers"), "kernel keyring, Secret Service");
  EXPECT_EQ(layers_logged(first), "kernel keyring, Secret Service");
  EXPECT_EQ(count_events(first, "INFO", "generated and stored fresh noise static keypair"), 1u);
  EXPECT_EQ(first.at("writes"), (json{{"devices", "ok"}, {"revoke_1", "ok"}, {"revoke_2", "ok"}, {"psk", "ok"}}));
  const json& paired = first.at("after");
  ASSERT_EQ(paired.at("device_count"), 6);
  ASSERT_GT(paired.at("devices").get<std::string>().size(), 768u);  // stored in chunks
  ASSERT_EQ(paired.at("revoked").size(), 2u);
  const std::string psk = paired.at("psk");
  ASSERT_EQ(psk.size(), 44u);
  EXPECT_EQ(kernel_get("noise_static_v1"), "value");

  reboot();

  const json second = start("unlocked", false);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.at("public_key"), first.at("public_key"));
  EXPECT_EQ(second.at("mdns_suffix"), first.at("mdns_suffix"));
  EXPECT_EQ(second.at("before"), paired);
  EXPECT_EQ(count_events(second, "INFO", "loaded existing noise static keypair"), 1u);
  EXPECT_EQ(count_events(second, "INFO", "loaded existing mdns instance suffix"), 1u);
  EXPECT_EQ(kernel_get("noise_static_v1"), "value");  // read back into the kernel

  // The keyring lives in the home, encrypted: no file holds a secret in the clear.
  EXPECT_TRUE(std::filesystem::exists(home_.home() / ".local/share/keyrings/login.keyring"));
  EXPECT_TRUE(files_holding(psk).empty());
  EXPECT_TRUE(files_holding(paired.at("revoked").at(0).get<std::string>()).empty());
}

TEST_F(SecretRebootTest, WithoutASessionBusSecretsLastOnlyUntilTheReboot) {
  const json first = start("none", true, Bus::none);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.at("layers"), "kernel keyring");
  EXPECT_EQ(layers_logged(first), "kernel keyring");
  EXPECT_EQ(count_events(first, "WARN", kKernelOnlyWarning), 1u);
  EXPECT_EQ(first.at("writes").at("devices"), "ok");

  // Until the reboot the kernel keeps everything.
  const json again = start("none", false, Bus::none);
  EXPECT_EQ(again.at("public_key"), first.at("public_key"));
  EXPECT_EQ(again.at("before"), first.at("after"));
  EXPECT_EQ(count_events(again, "WARN", kKernelOnlyWarning), 1u);

  // After it the user sees a new identity and no paired phones: each phone must pair again.
  reboot();
  const json after_reboot = start("none", false, Bus::none);
  EXPECT_NE(after_reboot.at("public_key"), first.at("public_key"));
  EXPECT_EQ(after_reboot.at("before").at("device_count"), 0);
  EXPECT_EQ(after_reboot.at("before").at("psk"), "absent");
}

TEST_F(SecretRebootTest, ValuesWrittenBeforeTheServiceExistedAreCopiedUp) {
  const json kernel_only = start("none", true, Bus::none);
  ASSERT_FALSE(kernel_only.empty());
  ASSERT_EQ(kernel_only.at("layers"), "kernel keyring");

  // The next start has a Secret Service; the kernel still holds everything and is read first.
  const json with_service = start("unlocked", false);
  EXPECT_EQ(with_service.at("layers"), "kernel keyring, Secret Service");
  EXPECT_EQ(with_service.at("public_key"), kernel_only.at("public_key"));
  EXPECT_EQ(with_service.at("before"), kernel_only.at("after"));
  EXPECT_EQ(count_events(with_service, "WARN", kKernelOnlyWarning), 0u);

  reboot();
  const json after_reboot = start("unlocked", false);
  EXPECT_EQ(after_reboot.at("public_key"), kernel_only.at("public_key"));
  EXPECT_EQ(after_reboot.at("mdns_suffix"), kernel_only.at("mdns_suffix"));
  EXPECT_EQ(after_reboot.at("before"), kernel_only.at("after"));
}

TEST_F(SecretRebootTest, LockedKeyringIsNeitherWaitedOnNorOverwritten) {
  const json first = start("unlocked", true);
  ASSERT_FALSE(first.empty());
  reboot();

  const json locked = start("locked", true);
  ASSERT_FALSE(locked.empty());
  EXPECT_LT(last_took_, 30s);
  EXPECT_EQ(locked.at("layers"), "kernel keyring, Secret Service");
  EXPECT_EQ(locked.at("noise_get"), "error:backend");
  EXPECT_NE(locked.at("public_key"), first.at("public_key"));  // an in-memory key for this run
  EXPECT_EQ(count_events(locked, "WARN", "secret store unavailable; using a temporary noise static keypair for this run"),
            1u);
  EXPECT_EQ(locked.at("before").at("devices"), "error:backend");
  EXPECT_EQ(locked.at("writes"),
            (json{{"devices", "storage_error"}, {"revoke_1", "storage_error"}, {"revoke_2", "storage_error"},
                  {"psk", "error:backend"}}));
  for (const char* key : {"noise_static_v1", "mdns_instance_suffix_v1", "paired_devices", "peer_psk_v1:dev-0"})
    EXPECT_EQ(kernel_get(key), "absent") << key;

  reboot();
  const json unlocked = start("unlocked", false);
  EXPECT_EQ(unlocked.at("public_key"), first.at("public_key"));
  EXPECT_EQ(unlocked.at("mdns_suffix"), first.at("mdns_suffix"));
  EXPECT_EQ(unlocked.at("before"), first.at("after"));
}

}  // namespace
}  // namespace quorva::storage
