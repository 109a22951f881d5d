// The real program killed between a phone's handshake and its confirmation, then started again. The phone
// scanned the code off the window, completed the handshake and sent its first request (the desktop has
// stored it as an unconfirmed pairing and shows the comparison); then SIGKILL, so no session teardown runs.
// The next start removes that phone (logged), and its long-lived key no longer opens the bridge; the
// durable key store (the test's own keyring daemon) no longer lists it or holds its key.
//
// The program runs in a user namespace of its own, so the kernel key store it writes is a fresh one and
// never the user's; its Secret Service is a keyring daemon of the test's home on the test's own bus. The
// clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/paired_devices.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "storage/chunked.hpp"
#include "storage/secret_service_store.hpp"
#include "support/paths.hpp"
#include "support/secret_service_session.hpp"
#include "support/test_phone.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::Rail;
using program_harness::Window;
using testing::TestPhone;
using window_driver::Point;
using window_driver::click;

constexpr Point kPair{294, 467};

TEST(PairingCrash, APhoneNotYetConfirmedWhenTheDesktopDiedIsGoneAfterTheRestart) {
  if (std::system("unshare --user --map-current-user true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespaces here: the program would share the user's kernel key store";
  Window window({.settings = nlohmann::json{{"bridge_bind_address", "127.0.0.1"},
                                            {"bridge_auto_start", true},
                                            {"hf_api_enabled", false},
                                            {"civitai_api_enabled", false}}});
  auto& home = window.home();
  testing::GnomeKeyring keyring({home.home(), home.runtime_dir(), std::nullopt, std::string("crash-test")});
  const auto start = [&] {
    return window.start_program("/usr/bin/unshare",
                                {"--user", "--map-current-user", "--", testing::desktop_program().string()});
  };

  // First run: the phone pairs up to its first request.
  ASSERT_TRUE(start());
  auto at = window.call("get_locale");
  ASSERT_TRUE(at) << window.log();
  at = window.open(Rail::phones, "list_revoked_peers", *at);
  ASSERT_TRUE(at) << window.log();
  click(kPair);
  at = window.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  const auto qr = program_harness::scan_pairing_code("pairing_crash_code.png");
  ASSERT_TRUE(qr) << "no code on screen";

  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr->port));
  auto shook = phone.handshake(qr->desktop_static, qr->psk);
  ASSERT_TRUE(shook) << shook.error().reason << "\n" << window.log();
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(phone.read_until_type("device_info_reply")) << window.log();
  ASSERT_TRUE(window.stop(SIGKILL));
  phone.close();

  // Second run: the phone is removed at start and its key is refused.
  ASSERT_TRUE(start());
  at = window.logged("removed a phone that never confirmed its pairing", 0);
  ASSERT_TRUE(at) << window.log();
  at = window.logged("bridge server bound", 0);
  ASSERT_TRUE(at) << window.log();
  TestPhone back(phone.identity());
  ASSERT_TRUE(back.connect("127.0.0.1", qr->port));
  auto refused = back.handshake(qr->desktop_static, phone.long_lived_psk(), 10s);
  EXPECT_FALSE(refused) << "the unconfirmed phone's key still opens the bridge";
  ASSERT_TRUE(window.logged("bridge connection ended", *at)) << window.log();

  // The durable layer no longer lists it or holds its key: its place is free.
  storage::chunked::ChunkedSecretStore durable(std::make_shared<storage::SecretServiceStore>());
  const auto devices = network::paired_devices::PAIRED_DEVICES.try_load(durable);
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_TRUE(devices->empty()) << devices->size() << " paired";
  EXPECT_FALSE(durable.get(network::bridge::handlers::pairing::peer_store::kUnconfirmedPeersKey).value_or(std::nullopt));
  // Before the keyring daemon goes.
  ASSERT_TRUE(window.stop()) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
