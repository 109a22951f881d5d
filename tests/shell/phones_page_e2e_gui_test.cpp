// The Phones page in the real window under Xvfb (the stand-in llama-server in its home, no avahi-daemon: the
// bridge runs unadvertised), driven like a user with xdotool: Pair shows a QR code that zbarimg reads off a
// screenshot; the test phone decodes it, connects to 127.0.0.1 on its port and pairs; the window shows the
// desktop's fingerprint, Matches confirms, the phone is listed online, renamed and removed (the desktop ends
// its connection and refuses it with its old key), and its blocked key is lifted. Screenshots of each step
// are kept in <build>/tests/artifacts/. On a keyring with no default yet (the stand-in Secret Service) a phone
// pairs all the same, a dismissed prompt for one is not shown at the next start, and on a locked one the page
// says why it cannot in place of Pair.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/fingerprint.hpp"
#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/paired_devices.hpp"
#include "storage/chunked.hpp"
#include "storage/keychain.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/keyring_standin.hpp"
#include "support/paths.hpp"
#include "support/secret_service_session.hpp"
#include "support/test_phone.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::scan_pairing_code;
using program_harness::Window;
using program_harness::wait_until_up;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::xdotool;
using testing::TestPhone;

// Where the page's controls are in the 1280x800 window.
constexpr Point kPair{294, 467};
constexpr Point kMatches{567, 414};
constexpr Point kClose{481, 437};
constexpr Point kRename{311, 482};
constexpr Point kRemove{412, 482};
constexpr Point kRemoveConfirm{730, 482};
constexpr Point kUnblock{406, 601};

class PhonesPage : public ::testing::Test {
 protected:
  // Each test brings its own Secret Service; the test runs with a key store of its own (tests/CMakeLists.txt),
  // so no phone of the user's shows here. The link starts only when the page asks for a code; it listens on
  // every address.
  Window window_{{.stand_in_keyring = false, .fresh_session_keyring = false, .llama_standin = false}};
};

TEST_F(PhonesPage, PairsTheTestPhoneByItsQrCodeThenRenamesRemovesAndUnblocksIt) {
  // Paired phones live in the key store: an unlocked keyring of this home on the session bus.
  auto& home = window_.home();
  testing::GnomeKeyring keyring({home.home(), home.runtime_dir(), std::nullopt, std::string("phones-test")});
  window_.install_llama_standin();

  ASSERT_TRUE(window_.start());
  auto at = window_.call("get_locale");
  ASSERT_TRUE(at) << window_.log();

  keep_screenshot("phones_page_start.png");
  at = window_.open(Rail::phones, "list_revoked_peers", *at);
  ASSERT_TRUE(at) << "the Phones page did not load; stderr:\n" << window_.log();
  keep_screenshot("phones_page_empty.png");

  // Pair: the code on screen is what a phone's camera reads.
  click(kPair);
  at = window_.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  std::string scanned;
  auto qr = scan_pairing_code("phones_page_qr.png", &scanned);
  ASSERT_TRUE(qr) << "zbarimg read: " << scanned;
  EXPECT_EQ(qr->port, window_.home().bridge_port());
  EXPECT_EQ(qr->fingerprint, crypto::fingerprint(qr->desktop_static));

  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr->port));
  auto shook = phone.handshake(qr->desktop_static, qr->psk);
  ASSERT_TRUE(shook) << shook.error().reason;
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(window_.logged("frame received ty=device_info", *at)) << window_.log();
  keep_screenshot("phones_page_compare.png");

  click(kMatches);
  at = window_.call("confirm_pairing", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(window_.call("list_paired_devices", "ok", *at)) << window_.log();
  keep_screenshot("phones_page_paired.png");
  // Closing gives up nothing now: the confirmed phone stays paired and connected.
  click(kClose);
  at = window_.call("cancel_pairing", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  EXPECT_FALSE(phone.wait_closed(1s));
  keep_screenshot("phones_page_listed.png");

  // Rename.
  click(kRename);
  xdotool("key ctrl+a");
  window_driver::type("Test phone", 40);
  xdotool("key Return");
  at = window_.call("rename_paired_peer", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("phones_page_renamed.png");

  // Remove: the desktop ends the phone's connection, and its old key no longer gets it in.
  const auto key = phone.long_lived_psk();
  click(kRemove);
  keep_screenshot("phones_page_remove_asked.png");
  click(kRemoveConfirm);
  at = window_.call("remove_paired_device", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  EXPECT_TRUE(phone.wait_closed());
  TestPhone returning(phone.identity());
  ASSERT_TRUE(returning.connect("127.0.0.1", qr->port));
  EXPECT_FALSE(returning.handshake(qr->desktop_static, key, 3s));
  keep_screenshot("phones_page_removed.png");

  // Unblock its key.
  click(kUnblock);
  at = window_.call("unrevoke_peer", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("phones_page_unblocked.png");
  // Before the keyring daemon goes.
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";
}

constexpr const char* kNoDefaultKeyring =
    "the Secret Service has no default keyring; secrets are kept in the kernel key store only until it has one, "
    "and pairings made before then will not survive a reboot; to keep them, create a keyring in the desktop's "
    "Passwords and Keys app (Seahorse), set it as the default, then restart the program";

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A keyring with no default yet: the program starts on the kernel key store with the one warning, and the
// test phone pairs by the code on screen. `--create` says what the desktop's prompt for a new keyring does.
class PhonesPageWithoutADefaultKeyring : public PhonesPage {
 protected:
  void pair_with(const std::string& create, const std::string& shot) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    standin_ = std::make_unique<testing::KeyringStandin>(bus, std::vector<std::string>{"--no-default", create});
    window_.install_llama_standin();

    ASSERT_TRUE(window_.start());
    auto at = window_.call("get_locale");
    ASSERT_TRUE(at) << window_.log();
    wait_until_up(window_.err(), window_.program());
    if (HasFatalFailure()) return;
    at = window_.open(Rail::phones, "list_revoked_peers", *at);
    ASSERT_TRUE(at) << window_.log();
    click(kPair);
    at = window_.call("generate_pairing_qr", "ok", *at);
    ASSERT_TRUE(at) << window_.log();
    std::string scanned;
    auto qr = scan_pairing_code(shot, &scanned);
    ASSERT_TRUE(qr) << "zbarimg read: " << scanned;

    TestPhone phone;
    ASSERT_TRUE(phone.connect("127.0.0.1", qr->port));
    auto shook = phone.handshake(qr->desktop_static, qr->psk);
    ASSERT_TRUE(shook) << shook.error().reason << "\n" << window_.log();
    ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
    ASSERT_TRUE(window_.logged("frame received ty=device_info", *at)) << window_.log();
    click(kMatches);
    at = window_.call("confirm_pairing", "ok", *at);
    ASSERT_TRUE(at) << window_.log();
    ASSERT_TRUE(window_.call("list_paired_devices", "ok", *at)) << window_.log();

    const std::string log = window_.log();
    EXPECT_EQ(occurrences(log, kNoDefaultKeyring), 1u) << log;
    EXPECT_EQ(occurrences(log, "temporary noise static keypair"), 0u) << log;
    EXPECT_EQ(occurrences(log, "revocation list unreadable"), 0u) << log;
  }

  std::unique_ptr<testing::KeyringStandin> standin_;
};

TEST_F(PhonesPageWithoutADefaultKeyring, PairsWhileThePromptIsUnansweredAndTheKeyringStaysEmpty) {
  pair_with("--create=ignore", "phones_page_no_default_keyring_qr.png");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(standin_->items().empty());
  const auto calls = standin_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateCollection"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateItem"), 0);
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";
}

TEST_F(PhonesPageWithoutADefaultKeyring, PairsAndItsSecretsLandInTheKeyringTheDesktopCreated) {
  pair_with("--create=grant", "phones_page_new_keyring_qr.png");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window_.logged("default keyring created", 0)) << window_.log();
  const auto items = standin_->items();
  for (const char* key : {"noise_static_v1", "mdns_instance_suffix_v1", "paired_devices"})
    EXPECT_TRUE(items.contains(key)) << key;
  const auto psks = std::count_if(items.begin(), items.end(), [](const auto& item) {
    return item.first.starts_with(network::bridge::handlers::pairing::peer_store::peer_psk_key(""));
  });
  EXPECT_EQ(psks, 1);
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";
}

// The desktop's prompt for a keyring, dismissed at the first start, is not shown at the second: the program
// remembers the answer in its data folder (the keyring stays empty), warns once per start saying how to make
// the keyring, and the Phones page says the same beside Pair.
TEST_F(PhonesPageWithoutADefaultKeyring, AsksForTheKeyringOnceAcrossTwoStarts) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  standin_ =
      std::make_unique<testing::KeyringStandin>(bus, std::vector<std::string>{"--no-default", "--create=dismiss"});
  window_.install_llama_standin();
  const auto marker = window_.app_data() / "keyring-prompt-dismissed";

  ASSERT_TRUE(window_.start());
  ASSERT_TRUE(window_.logged("WARN the Secret Service has no default keyring;.* asking_for_one=true")) << window_.log();
  ASSERT_TRUE(window_.logged("no default keyring was created;.* asked_again=false")) << window_.log();
  EXPECT_TRUE(fs::exists(marker));
  wait_until_up(window_.err(), window_.program());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";

  ASSERT_TRUE(window_.start());
  auto at = window_.logged("WARN the Secret Service has no default keyring;.* asking_for_one=false");
  ASSERT_TRUE(at) << window_.log();
  wait_until_up(window_.err(), window_.program());
  if (HasFatalFailure()) return;
  const auto before_page = *at;
  at = window_.open(Rail::phones, "list_revoked_peers", before_page);
  ASSERT_TRUE(at) << window_.log();
  ASSERT_TRUE(window_.call("bridge_status", "ok", before_page)) << window_.log();
  keep_screenshot("phones_page_keyring_missing.png");

  const std::string log = window_.log();
  EXPECT_EQ(occurrences(log, kNoDefaultKeyring), 1u) << log;
  EXPECT_EQ(occurrences(log, "no default keyring was created"), 0u) << log;
  const auto calls = standin_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateCollection"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Prompt"), 1);
  EXPECT_TRUE(standin_->items().empty());
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";
}

// A keyring locked at start: the run has a temporary identity that no phone can keep, so the page says why
// and what to do where Pair was, and no code is made.
TEST_F(PhonesPage, SaysWhyAPhoneCannotPairWhileTheKeyringIsLocked) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  testing::KeyringStandin standin(bus, {"--locked"});

  ASSERT_TRUE(window_.start());
  auto at = window_.call("get_locale");
  ASSERT_TRUE(at) << window_.log();
  wait_until_up(window_.err(), window_.program());
  if (HasFatalFailure()) return;
  at = window_.open(Rail::phones, "list_revoked_peers", *at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("phones_page_keyring_locked.png");

  // Where Pair stood: nothing asks for a code. The Settings page's first call marks that the click was seen.
  click(kPair);
  const auto settled = window_.open(Rail::settings, "get_vram_swap_mode", *at);
  ASSERT_TRUE(settled) << window_.log();
  const std::string log = window_.log();
  EXPECT_EQ(log.find("page call name=generate_pairing_qr"), std::string::npos) << log;
  EXPECT_NE(log.find("temporary noise static keypair"), std::string::npos) << log;
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
