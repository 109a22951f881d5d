// The pairing dialog of the real window under Xvfb against connections that are not the phone being paired.
// While a code is shown, junk first messages (random bytes, a truncated frame, a frame of the right length,
// a well-formed first message for a key nobody was given) each from an address of its own: the code stays
// on screen (zbarimg reads the same code off a screenshot) and the test phone then pairs with it. After the
// pairing, a second phone with the used code: the fingerprint comparison stays (Matches confirms), and so
// does "Paired". And while a second code is shown, a paired phone coming back is not a phone found, and a
// found phone that fails sends the dialog back to the code with the reason. Screenshots of each step are kept
// in <build>/tests/artifacts/.
//
// The program runs in a user namespace of its own, so the kernel key store it writes is a fresh one and
// never the user's; its Secret Service is a keyring daemon of the test's home on the test's own bus. The
// clicks aim at the page as laid out in the 1280x800 window.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crypto/noise.hpp"
#include "crypto/static_keypair.hpp"
#include "shell/program_harness.hpp"
#include "shell/window_driver.hpp"
#include "support/paths.hpp"
#include "support/secret_service_session.hpp"
#include "support/test_phone.hpp"

namespace quorva::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using program_harness::Rail;
using program_harness::Window;
using testing::TestPhone;
using window_driver::Point;
using window_driver::click;
using window_driver::keep_screenshot;
using window_driver::xdotool;

constexpr Point kPair{294, 467};
constexpr Point kMatches{567, 414};
constexpr Point kClose{481, 437};
// Pair, once the page lists one phone.
constexpr Point kPairBelowOnePhone{294, 538};

std::string frame_of(const std::vector<std::uint8_t>& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body.begin(), body.end());
  return out;
}

// The junk a stranger on the network can send as a first message.
struct Junk {
  const char* name;
  std::string bytes;
  bool wait_for_close;  // false: the stranger hangs up itself once it has sent the message
};

std::vector<Junk> junk_for(const crypto::Key32& desktop_static) {
  std::mt19937 rng(49);
  auto random = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  // A well-formed first message for the desktop's key, with a one-time key nobody was given.
  auto stranger = crypto::StaticKeypair::generate().value();
  crypto::Key32 guessed{};
  for (auto& b : guessed) b = static_cast<std::uint8_t>(rng());
  auto hs = crypto::noise::HandshakeState::create(crypto::noise::kBridgeProtocol, crypto::noise::Role::initiator,
                                                  stranger.private_key,
                                                  {.remote_static = desktop_static, .psk = guessed})
                .value();
  const std::string hello = R"({"hello":"stranger"})";
  const auto forged = hs.write_message(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));

  const auto random_bytes = random(200);
  std::string truncated = frame_of(random(113));
  truncated.resize(40);
  return {
      {"random bytes", std::string(random_bytes.begin(), random_bytes.end()), false},
      {"truncated frame", truncated, false},
      {"right length, random content", frame_of(random(forged.value().size())), true},
      // The desktop cannot tell this one from a phone until its first frame: the dialog is told a phone was
      // found, and that it failed when the stranger hangs up; the code stays.
      {"the desktop's key, a wrong one-time key", frame_of(forged.value()), false},
  };
}

// Sends one junk message from `source` (a loopback address of its own, so the rate limit of the phone's
// address is untouched) and, when asked, waits for the desktop to hang up.
void send_junk(const std::string& source, std::uint16_t port, const Junk& junk) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(junk.bytes));
  if (!junk.wait_for_close) return;
  // The desktop closes the connection once it has refused the message; a read then ends.
  boost::system::error_code ec;
  std::array<char, 256> sink{};
  const auto deadline = testing::deadline_in(60s);
  while (!ec && std::chrono::steady_clock::now() < deadline) {
    socket.read_some(asio::buffer(sink), ec);
  }
  EXPECT_TRUE(ec) << junk.name << ": the desktop kept the connection open";
}

class PairingDialog : public ::testing::Test {
 protected:

  // Everything the core sent the page before now has reached it: a resize of the window makes the page ask
  // the shell whether it is maximised, and that question queues behind the events.
  std::optional<std::size_t> page_caught_up(std::size_t from) {
    const auto windows = window_driver::visible_windows(window_.program().pid());
    if (windows.empty()) return std::nullopt;
    std::optional<std::size_t> at = from;
    for (const int width : {1279, 1280}) {
      xdotool("windowsize " + windows.front() + " " + std::to_string(width) + " 800");
      at = window_.call("plugin:window\\|is_maximized", "ok", *at);
      if (!at) return std::nullopt;
    }
    return at;
  }

  // The code on screen, as a phone's camera reads it.
  std::optional<testing::QrInfo> scan(const std::string& shot_name) { return program_harness::scan_pairing_code(shot_name); }

  // Loopback only: the hub and catalog switches keep the start-up installs and lookups at home.
  Window window_{{.settings = nlohmann::json{{"bridge_bind_address", "127.0.0.1"},
                                             {"bridge_auto_start", false},
                                             {"hf_api_enabled", false},
                                             {"civitai_api_enabled", false}}}};
};

TEST_F(PairingDialog, JunkNeverHidesTheCodeAndLaterFailuresNeverReplaceThePairing) {
  if (std::system("unshare --user --map-current-user true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespaces here: the program would share the user's kernel key store";
  // The program inherits the test's session keyring; its persistent keyring is its namespace's own.
  // The durable layer: an unlocked keyring of this home on this test's own session bus.
  auto& home = window_.home();
  testing::GnomeKeyring keyring({home.home(), home.runtime_dir(), std::nullopt, std::string("pairing-test")});

  ASSERT_TRUE(window_.start_program(
      "/usr/bin/unshare", {"--user", "--map-current-user", "--", testing::desktop_program().string()}));
  auto at = window_.call("get_locale");
  ASSERT_TRUE(at) << window_.log();
  at = window_.open(Rail::phones, "list_revoked_peers", *at);
  ASSERT_TRUE(at) << "the Phones page did not load; stderr:\n" << window_.log();

  click(kPair);
  at = window_.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  const auto qr = scan("pairing_dialog_code.png");
  ASSERT_TRUE(qr) << "no code on screen";

  // Junk while the code is shown, each message from an address of its own; the last one is taken back.
  int serial = 0;
  const auto junk = junk_for(qr->desktop_static);
  for (std::size_t k = 0; k < junk.size(); ++k) {
    SCOPED_TRACE(junk[k].name);
    const int times = k + 1 == junk.size() ? 1 : 2;
    for (int i = 0; i < times; ++i) send_junk("127.3.0." + std::to_string(++serial), qr->port, junk[k]);
  }
  ASSERT_TRUE(window_.logged("no PSK candidate matched the inbound handshake", *at));
  at = window_.logged("QR pairing did not complete; rolled back", *at);
  ASSERT_TRUE(at) << window_.log();
  // When the stranger got as far as a comparison on screen, the dialog asks whether it is still paired; when
  // the core took it back before announcing it, there is nothing to ask. Either way the code must stay.
  if (auto asked = window_.call("list_paired_devices", "ok", *at, 5s))
    at = asked;
  at = page_caught_up(*at);
  ASSERT_TRUE(at) << window_.log();
  const auto after_junk = scan("pairing_dialog_after_junk.png");
  ASSERT_TRUE(after_junk) << "the junk hid the code";
  EXPECT_EQ(after_junk->psk, qr->psk);

  // The phone pairs with that code.
  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr->port));
  auto shook = phone.handshake(qr->desktop_static, qr->psk);
  ASSERT_TRUE(shook) << shook.error().reason << "\n" << window_.log();
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(window_.logged("frame received ty=device_info", *at)) << window_.log();

  // A second phone with the used code is turned away; the comparison of the first stays.
  auto used_code = [&](const char* who) {
    TestPhone late;
    ASSERT_TRUE(late.connect("127.0.0.1", qr->port)) << who;
    auto refused = late.handshake(qr->desktop_static, qr->psk, 5s);
    ASSERT_FALSE(refused) << who;
    ASSERT_TRUE(refused.error().frame) << who << ": no reason given";
    const std::string reason(refused.error().frame->begin(), refused.error().frame->end());
    EXPECT_NE(reason.find("qr_already_consumed"), std::string::npos) << reason;
  };
  used_code("second phone");
  at = page_caught_up(*at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("pairing_dialog_compare_kept.png");
  click(kMatches);
  at = window_.call("confirm_pairing", "ok", *at);
  ASSERT_TRUE(at) << "the comparison was gone; stderr:\n" << window_.log();

  // And after the confirmation, "Paired" stays.
  used_code("third phone");
  at = page_caught_up(*at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("pairing_dialog_paired_kept.png");

  click(kClose);
  at = window_.call("cancel_pairing", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  EXPECT_FALSE(phone.wait_closed(1s));
  // Before the keyring daemon goes.
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";
}

// While a second code is shown: the first phone, paired before, comes back and is let in without the dialog
// saying a phone was found; a phone that is found but cannot read the desktop's answer (it holds another
// code) sends the dialog back to the code with the reason; the next phone pairs with that same code.
TEST_F(PairingDialog, SpeaksOnlyOfThePhoneBeingPaired) {
  if (std::system("unshare --user --map-current-user true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespaces here: the program would share the user's kernel key store";
  auto& home = window_.home();
  testing::GnomeKeyring keyring({home.home(), home.runtime_dir(), std::nullopt, std::string("pairing-test")});

  ASSERT_TRUE(window_.start_program(
      "/usr/bin/unshare", {"--user", "--map-current-user", "--", testing::desktop_program().string()}));
  auto at = window_.call("get_locale");
  ASSERT_TRUE(at) << window_.log();
  at = window_.open(Rail::phones, "list_revoked_peers", *at);
  ASSERT_TRUE(at) << "the Phones page did not load; stderr:\n" << window_.log();

  // The first phone pairs, is confirmed and goes.
  click(kPair);
  at = window_.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  const auto first_code = scan("pairing_dialog_first_code.png");
  ASSERT_TRUE(first_code) << "no code on screen";
  TestPhone paired;
  ASSERT_TRUE(paired.connect("127.0.0.1", first_code->port));
  ASSERT_TRUE(paired.handshake(first_code->desktop_static, first_code->psk)) << window_.log();
  ASSERT_TRUE(paired.send_json({{"type", "device_info"}, {"request_id", "p-1"}}));
  ASSERT_TRUE(paired.read_until_type("device_info_reply"));
  at = window_.call("list_paired_devices", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  click(kMatches);
  at = window_.call("confirm_pairing", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  click(kClose);
  at = window_.call("cancel_pairing", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  paired.close();
  at = window_.call("list_paired_devices", "ok", *at);
  ASSERT_TRUE(at) << window_.log();

  keep_screenshot("pairing_dialog_one_phone_listed.png");

  // A second code.
  click(kPairBelowOnePhone);
  at = window_.call("generate_pairing_qr", "ok", *at);
  ASSERT_TRUE(at) << window_.log();
  const auto qr = scan("pairing_dialog_second_code.png");
  ASSERT_TRUE(qr) << "no code on screen";

  // The paired phone comes back: let in, and the dialog still waits for a phone.
  TestPhone back(paired.identity());
  ASSERT_TRUE(back.connect("127.0.0.1", qr->port));
  ASSERT_TRUE(back.handshake(qr->desktop_static, paired.long_lived_psk())) << window_.log();
  ASSERT_TRUE(back.send_json({{"type", "device_info"}, {"request_id", "b-1"}}));
  ASSERT_TRUE(back.read_until_type("device_info_reply"));
  at = page_caught_up(*at);
  ASSERT_TRUE(at) << window_.log();
  const auto while_back = scan("pairing_dialog_paired_phone_back.png");
  ASSERT_TRUE(while_back) << "the code went";
  EXPECT_EQ(while_back->psk, qr->psk);
  back.close();

  // A phone that is found but holds another code: the dialog waits again and says why.
  TestPhone other;
  ASSERT_TRUE(other.connect("127.0.0.1", qr->port, "127.3.1.1"));
  auto refused = other.handshake(qr->desktop_static, first_code->psk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "bad reply");
  other.close();
  at = window_.logged("QR pairing did not complete; rolled back", *at);
  ASSERT_TRUE(at) << window_.log();
  at = page_caught_up(*at);
  ASSERT_TRUE(at) << window_.log();
  const auto after_failure = scan("pairing_dialog_found_phone_failed.png");
  ASSERT_TRUE(after_failure) << "the failure hid the code";
  EXPECT_EQ(after_failure->psk, qr->psk);

  // The next phone pairs with the same code.
  TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", qr->port));
  ASSERT_TRUE(phone.handshake(qr->desktop_static, qr->psk)) << window_.log();
  ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "n-1"}}));
  ASSERT_TRUE(phone.read_until_type("device_info_reply"));
  at = page_caught_up(*at);
  ASSERT_TRUE(at) << window_.log();
  keep_screenshot("pairing_dialog_next_phone_compare.png");
  click(kMatches);
  at = window_.call("confirm_pairing", "ok", *at);
  ASSERT_TRUE(at) << "the comparison was not shown; stderr:\n" << window_.log();
  ASSERT_TRUE(window_.stop()) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace quorva::shell
