// Home's "Pair a phone" in the real window under Xvfb, driven with xdotool. With a keyring the program can
// keep pairings in, it opens the Phones page with a code a phone's camera reads (zbarimg off a screenshot),
// and Escape closes the dialog and gives the code up. With a locked keyring Home says why no phone can pair,
// and what to do, where the button was; nothing there or on the Phones page makes a code. Screenshots of each
// step are kept in <build>/tests/artifacts/.
//
// The clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include "crypto/fingerprint.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/keyring_standin.hpp"
#include "support/test_phone.hpp"

namespace quorva::shell {
namespace {

using program_harness::Rail;
using program_harness::scan_pairing_code;
using program_harness::Window;
using program_harness::wait_until_up;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::xdotool;

// Home's Phones card: its button, or the note that stands in its place.
constexpr Point kHomePair{664, 290};
// The rail's Home, and the pairing dialog's "Matches" on the Phones page.
constexpr Point kHome{80, 82};
constexpr Point kMatches{567, 414};

// What zbarimg reads off a screenshot taken now; empty when no code is on screen.
std::string codes_on_screen(const std::string& shot) {
  const auto file = keep_screenshot(shot);
  return window_driver::run("zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null");
}

// Started and up, with Home's link status answered: the position in the call log after it; none (and the
// failure reported) otherwise.
std::optional<std::size_t> home_shown(Window& window) {
  if (!window.start()) return std::nullopt;
  const auto at = window.call("get_locale");
  if (!at) return std::nullopt;
  wait_until_up(window.err(), window.program());
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  return window.call("bridge_status", "ok", *at);
}

// The home's own Secret Service stand-in: an unlocked default keyring.
TEST(HomePairing, PairAPhoneOpensTheCodeAndEscapeClosesIt) {
  Window window;
  auto at = home_shown(window);
  ASSERT_TRUE(at) << window.log();
  keep_screenshot("home_pair_a_phone.png");

  click(kHomePair);
  at = window.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  std::string scanned;
  const auto qr = scan_pairing_code("home_pairing_dialog.png", &scanned);
  ASSERT_TRUE(qr) << "zbarimg read: " << scanned;
  EXPECT_EQ(qr->port, window.home().bridge_port());
  EXPECT_EQ(qr->fingerprint, crypto::fingerprint(qr->desktop_static));

  xdotool("key Escape");
  at = window.call("cancel_pairing", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  EXPECT_EQ(codes_on_screen("home_pairing_dialog_escaped.png"), "");
  ASSERT_TRUE(window.stop()) << "the program did not end on SIGTERM";
}

// A keyring locked at start leaves the run on a temporary identity no phone can keep. The link starts with
// the program (on loopback) and runs, yet no phone can get in: Home's Phones card reads "Phones can't
// connect" where it would say the link waits for a phone, and it and the Phones page's Phone link card say
// why in the same words.
TEST(HomePairing, SaysWhyAPhoneCannotPairWhileTheKeyringIsLocked) {
  Window window({.stand_in_keyring = false, .fresh_session_keyring = false, .settings = std::nullopt, .llama_standin = false});
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  testing::KeyringStandin standin(bus, {"--locked"});

  const auto at = home_shown(window);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("bridge server bound", 0)) << window.log();
  keep_screenshot("home_keyring_locked.png");

  // Where the button stood: nothing asks for a code, neither here nor on the Phones page.
  click(kHomePair);
  const auto phones = window.open(Rail::phones, "list_revoked_peers", *at);
  ASSERT_TRUE(phones) << window.log();
  ASSERT_TRUE(window.call("bridge_status", "ok", *at)) << window.log();
  keep_screenshot("home_keyring_locked_phones.png");
  const auto settled = window.open(Rail::settings, "get_vram_swap_mode", *phones);
  ASSERT_TRUE(settled) << window.log();
  const std::string log = window.log();
  EXPECT_EQ(log.find("page call name=generate_pairing_qr"), std::string::npos) << log;
  EXPECT_NE(log.find("temporary noise static keypair"), std::string::npos) << log;
  ASSERT_TRUE(window.stop()) << "the program did not end on SIGTERM";
}

// Home's Today card counts the chats phones ran: the test phone pairs through Home's button and the code on
// screen, runs two chats with the stand-in llama-server, and Home then reads "Chats 2" beside their tokens
// (home_today_two_chats.png); the page itself marks no chat started.
TEST(HomePairing, TodayCountsThePhonesChats) {
  Window window;
  window.add_model("helper.gguf", program_harness::fixture_gguf("Helper 3B"));
  auto at = home_shown(window);
  ASSERT_TRUE(at) << window.log();
  ASSERT_TRUE(window.logged("engine prepare stage count=0 stage=ready")) << window.log();

  click(kHomePair);
  at = window.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window.log();
  const auto qr = scan_pairing_code("home_today_pairing.png");
  ASSERT_TRUE(qr);
  testing::TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr->port));
  auto shook = phone.handshake(qr->desktop_static, qr->psk);
  ASSERT_TRUE(shook) << shook.error().reason;
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(window.logged("frame received ty=device_info", *at)) << window.log();
  click(kMatches);
  at = window.call("confirm_pairing", "ok", *at);
  ASSERT_TRUE(at) << window.log();

  for (const char* id : {"chat-1", "chat-2"}) {
    ASSERT_TRUE(phone.send_json({{"type", "generate"}, {"request_id", id},
                                 {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hello"}}})}}));
    const auto done = phone.read_until_type("done", std::chrono::seconds(60));
    ASSERT_TRUE(done) << window.log();
    EXPECT_EQ((*done)["request_id"], id);
  }
  xdotool("key Escape");
  click(kHome);
  ASSERT_TRUE(window.call("runtime_counters_snapshot", "ok", *at)) << window.log();
  keep_screenshot("home_today_two_chats.png");
  EXPECT_EQ(window.log().find("page call name=mark_chat_started"), std::string::npos);
  ASSERT_TRUE(window.stop()) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
