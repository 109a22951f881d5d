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
#include <regex>
#include <string>
#include <vector>

#include "network/bridge/handlers/pairing/peer_store.hpp"
#include "network/paired_devices.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "storage/chunked.hpp"
#include "storage/secret_service_store.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"
#include "support/test_phone.hpp"

namespace quorva::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_harness::IsolatedHome;
using program_harness::Program;
using program_harness::wait_for;
using testing::read_file;
using testing::TestPhone;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::run;

constexpr Point kPhonesLink{80, 227};
constexpr Point kPair{294, 467};

TEST(PairingCrash, APhoneNotYetConfirmedWhenTheDesktopDiedIsGoneAfterTheRestart) {
  if (std::system("unshare --user --map-current-user true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespaces here: the program would share the user's kernel key store";
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  testing::ScopedEnv colour("NO_COLOR", "1");
  ASSERT_TRUE(testing::join_fresh_session_keyring());
  IsolatedHome home;
  testing::TempDir output;
  testing::GnomeKeyring keyring({home.home(), home.runtime_dir(), std::nullopt, std::string("crash-test")});
  home.write_settings({{"bridge_bind_address", "127.0.0.1"},
                       {"bridge_auto_start", true},
                       {"hf_api_enabled", false},
                       {"civitai_api_enabled", false}});
  fs::create_directories(home.app_data() / "llama");
  fs::create_symlink(testing::standin_dir() / "llama-server", home.app_data() / "llama" / "llama-server");
  auto start = [&](const std::string& name) {
    return std::make_unique<Program>(
        "/usr/bin/unshare", output.path() / (name + ".out"), output.path() / (name + ".err"), false,
        std::vector<std::string>{"--user", "--map-current-user", "--", testing::desktop_program().string()});
  };

  // First run: the phone pairs up to its first request.
  const fs::path first_err = output.path() / "first.err";
  auto program = start("first");
  ASSERT_TRUE(program->started());
  auto at = wait_for(first_err, std::regex("DEBUG page call name=get_locale outcome=ok\\n"), 0, *program, 30s);
  ASSERT_TRUE(at) << read_file(first_err);
  click(kPhonesLink);
  at = wait_for(first_err, std::regex("DEBUG page call name=list_revoked_peers outcome=ok\\n"), *at, *program, 30s);
  ASSERT_TRUE(at) << read_file(first_err);
  click(kPair);
  at = wait_for(first_err, std::regex("DEBUG page call name=generate_pairing_qr outcome=ok\\n"), *at, *program, 30s);
  ASSERT_TRUE(at) << read_file(first_err);
  const auto shot = keep_screenshot("pairing_crash_code.png");
  const std::string scanned = run("zbarimg --quiet --raw '" + shot.string() + "' 2>/dev/null");
  const auto qr = testing::decode_qr(scanned.substr(0, scanned.find('\n')));
  ASSERT_TRUE(qr) << "no code on screen";

  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr->port));
  auto shook = phone.handshake(qr->desktop_static, qr->psk);
  ASSERT_TRUE(shook) << shook.error().reason << "\n" << read_file(first_err);
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(phone.read_until_type("device_info_reply")) << read_file(first_err);
  ASSERT_TRUE(program->stop(SIGKILL, 10s));
  phone.close();

  // Second run: the phone is removed at start and its key is refused.
  const fs::path second_err = output.path() / "second.err";
  program = start("second");
  ASSERT_TRUE(program->started());
  at = wait_for(second_err, std::regex("removed a phone that never confirmed its pairing"), 0, *program, 30s);
  ASSERT_TRUE(at) << read_file(second_err);
  at = wait_for(second_err, std::regex("bridge server bound"), 0, *program, 30s);
  ASSERT_TRUE(at) << read_file(second_err);
  TestPhone back(phone.identity());
  ASSERT_TRUE(back.connect("127.0.0.1", qr->port));
  auto refused = back.handshake(qr->desktop_static, phone.long_lived_psk(), 10s);
  EXPECT_FALSE(refused) << "the unconfirmed phone's key still opens the bridge";
  ASSERT_TRUE(wait_for(second_err, std::regex("bridge connection ended"), *at, *program, 30s)) << read_file(second_err);

  // The durable layer no longer lists it or holds its key: its place is free.
  storage::chunked::ChunkedSecretStore durable(std::make_shared<storage::SecretServiceStore>());
  const auto devices = network::paired_devices::PAIRED_DEVICES.try_load(durable);
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_TRUE(devices->empty()) << devices->size() << " paired";
  EXPECT_FALSE(durable.get(network::bridge::handlers::pairing::peer_store::kUnconfirmedPeersKey).value_or(std::nullopt));
}

}  // namespace
}  // namespace quorva::shell
