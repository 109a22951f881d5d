// What the window's pairing dialog hears while a code is on screen, against the real bridge on loopback:
// only a connection the desktop answers with the code's key is a phone found, and only such a connection's
// failure is a failed pairing. A paired phone coming back, a revoked phone, a stranger whose first message no
// key answers and a second phone with a used code tell the dialog nothing; a found phone that never proves
// the code, also one closed to make room for newer connections, is reported as failed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "network/bridge/handlers/pairing/revocation.hpp"
#include "network/bridge_harness.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::QrInfo;
using testing::TestPhone;

// The pairing events recorded from `from` on: the name without "pairing:", and a failure's reason.
std::vector<std::string> pairing_events(const BridgeHarness& h, std::size_t from) {
  std::vector<std::string> out;
  const auto all = h.app->events();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& e = all[i];
    if (!e.name.starts_with("pairing:")) continue;
    std::string line = e.name.substr(std::string_view("pairing:").size());
    if (e.name == "pairing:failed") {
      line += ' ';
      line += nlohmann::json::parse(e.payload)["reason"].get<std::string>();
    }
    out.push_back(std::move(line));
  }
  return out;
}

bool all_ended(BridgeHarness& h) {
  return testing::eventually([&] { return h.bridge->live_connections() == 0; });
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(77);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A bridge with a paired phone and a paired phone that was blocked since, both gone, and a code on screen.
struct CodeOnScreen {
  BridgeHarness h;
  TestPhone paired;
  TestPhone revoked;
  QrInfo qr;
  std::size_t shown_at = 0;

  explicit CodeOnScreen(network::Endpoints endpoints = testing::short_endpoints()) : h(std::move(endpoints)) {}

  void set_up() {
    ASSERT_TRUE(h.start());
    for (TestPhone* phone : {&paired, &revoked}) {
      h.pair(*phone);
      h.confirm_pairing();
      const auto offline = h.count("device:offline");
      phone->close();
      ASSERT_TRUE(h.wait_event("device:offline", offline + 1));
    }
    ASSERT_TRUE(bridge::handlers::pairing::revocation::append_to_revocation_list(h.context(), revoked.fingerprint()));
    ASSERT_TRUE(all_ended(h));
    qr = h.new_qr();
    shown_at = h.app->events().size();
  }
};

struct Case {
  const char* id;
  const char* name;
  std::function<void(CodeOnScreen&)> act;  // leaves no connection open
  std::vector<std::string> heard;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DialogEvents : public ::testing::TestWithParam<Case> {};

TEST_P(DialogEvents, OnlyTheConnectionAnsweredWithTheCodesKeyIsHeard) {
  CodeOnScreen s;
  ASSERT_NO_FATAL_FAILURE(s.set_up());
  GetParam().act(s);
  ASSERT_TRUE(all_ended(s.h));
  EXPECT_EQ(pairing_events(s.h, s.shown_at), GetParam().heard);
}

const Case kCases[] = {
    {"PairedPhoneBack", "a paired phone comes back",
     [](CodeOnScreen& s) {
       TestPhone back(s.paired.identity());
       ASSERT_TRUE(back.connect("127.0.0.1", s.h.port));
       ASSERT_TRUE(back.handshake(s.qr.desktop_static, s.paired.long_lived_psk()));
       ASSERT_TRUE(back.send_json({{"type", "device_info"}, {"request_id", "back"}}));
       ASSERT_TRUE(back.read_until_type("device_info_reply"));
       back.close();
       // The code stays for the phone being paired.
       EXPECT_TRUE(BridgeHarness::read_cell(s.h.state->pending_pairing));
     },
     {}},
    {"RevokedPhoneBack", "a revoked phone comes back",
     [](CodeOnScreen& s) {
       TestPhone back(s.revoked.identity());
       ASSERT_TRUE(back.connect("127.0.0.1", s.h.port));
       ASSERT_TRUE(back.handshake(s.qr.desktop_static, s.revoked.long_lived_psk()));
       auto told = back.read_json();
       ASSERT_TRUE(told);
       EXPECT_EQ((*told)["message"], "peer_revoked");
       EXPECT_TRUE(back.wait_closed());
     },
     {"revoked_peer_blocked"}},
    {"StrangersJunk", "a stranger's first message that no key answers",
     [](CodeOnScreen& s) {
       TestPhone stranger;
       ASSERT_TRUE(stranger.connect("127.0.0.1", s.h.port, "127.7.1.1"));
       ASSERT_TRUE(stranger.send_raw_frame(random_bytes(96)));
       EXPECT_TRUE(stranger.wait_closed());
     },
     {}},
    {"StrangerSilent", "a stranger that hangs up without a word",
     [](CodeOnScreen& s) {
       TestPhone stranger;
       ASSERT_TRUE(stranger.connect("127.0.0.1", s.h.port, "127.7.1.2"));
       stranger.close();
     },
     {}},
    {"FoundPhoneFails", "a found phone that cannot read the reply (another one-time key)",
     [](CodeOnScreen& s) {
       TestPhone wrong;
       ASSERT_TRUE(wrong.connect("127.0.0.1", s.h.port, "127.7.1.3"));
       crypto::Key32 other{};
       other.fill(0x42);
       auto shook = wrong.handshake(s.qr.desktop_static, other);
       ASSERT_FALSE(shook);
       EXPECT_EQ(shook.error().reason, "bad reply");
       wrong.close();
     },
     {"handshake_started", "failed handshake_failed"}},
    {"NewPhonePairs", "a new phone pairs, then another tries the used code",
     [](CodeOnScreen& s) {
       TestPhone phone;
       ASSERT_TRUE(phone.connect("127.0.0.1", s.h.port));
       ASSERT_TRUE(phone.handshake(s.qr.desktop_static, s.qr.psk));
       ASSERT_TRUE(phone.send_json({{"type", "device_info"}, {"request_id", "new"}}));
       ASSERT_TRUE(phone.read_until_type("device_info_reply"));
       TestPhone late;
       ASSERT_TRUE(late.connect("127.0.0.1", s.h.port, "127.7.1.4"));
       auto refused = late.handshake(s.qr.desktop_static, s.qr.psk);
       ASSERT_FALSE(refused);
       ASSERT_TRUE(refused.error().frame);
       EXPECT_EQ(std::string(refused.error().frame->begin(), refused.error().frame->end()),
                 R"({"message":"qr_already_consumed","type":"error"})");
       s.h.confirm_pairing();
       phone.close();
     },
     {"handshake_started", "fingerprint_ready"}},
};

INSTANTIATE_TEST_SUITE_P(WhileACodeIsShown, DialogEvents, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.id); });

// Found phones hold their places among the pending connections until their first frame; when the table
// closes one of them to make room, the dialog that was told of it hears that it went.
TEST(DialogEventsCrowd, AFoundPhoneClosedToMakeRoomIsReportedAsFailed) {
  auto endpoints = testing::short_endpoints();
  endpoints.max_unauthenticated = 2;
  endpoints.first_byte_timeout = 60s;
  endpoints.handshake_deadline = 60s;
  CodeOnScreen s(endpoints);
  ASSERT_NO_FATAL_FAILURE(s.set_up());

  // Two found phones from one address, each waiting with its reply read: the table is full.
  crypto::Key32 guessed{};
  guessed.fill(0x5a);
  TestPhone first, second;
  for (TestPhone* found : {&first, &second}) {
    ASSERT_TRUE(found->connect("127.0.0.1", s.h.port, "127.7.2.1"));
    auto message = found->first_message(s.qr.desktop_static, guessed);
    ASSERT_TRUE(message);
    ASSERT_TRUE(found->send_raw_frame(*message));
    ASSERT_TRUE(found->read_raw_frame());
  }
  EXPECT_EQ(pairing_events(s.h, s.shown_at), (std::vector<std::string>{"handshake_started", "handshake_started"}));
  const auto found_at = s.h.count("pairing:handshake_started") - 1;
  EXPECT_TRUE(s.h.payload("pairing:handshake_started", found_at)["peer_addr"].get<std::string>().starts_with("127.7.2.1:"));

  // A newcomer from another address: a found phone of the address holding the most gives way (which one
  // depends on how far the desktop had got with each when the newcomer came).
  TestPhone newcomer;
  ASSERT_TRUE(newcomer.connect("127.0.0.1", s.h.port, "127.7.2.2"));
  EXPECT_TRUE(testing::eventually([&] { return first.wait_closed(10ms) || second.wait_closed(10ms); }));
  ASSERT_TRUE(testing::eventually([&] { return s.h.bridge->live_connections() == 2; }));
  // The closed connection rolls its pairing back and tells the window after its socket is gone.
  const std::vector<std::string> told{"handshake_started", "handshake_started", "failed handshake_failed"};
  EXPECT_TRUE(testing::eventually([&] { return pairing_events(s.h, s.shown_at).size() >= told.size(); }));
  EXPECT_EQ(pairing_events(s.h, s.shown_at), told);
  EXPECT_TRUE(BridgeHarness::read_cell(s.h.state->pending_pairing)) << "the code stays for the phone";
}

}  // namespace
}  // namespace quorva::network
