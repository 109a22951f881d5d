/*
 * Emits pairing and device events through a cell that may hold an app handle, and checks what
 * reaches the handle and what reaches the log. A case sets up the cell, calls emit with an event
 * name and a payload struct, then reads back the recorded name and JSON text. With the handle
 * installed, payloads are compared as exact text; with no handle, emit has to stay silent; when
 * sending or writing a payload fails, emit has to log a warning and return normally. The last case
 * covers the address text that handshake events carry.
 */
#include "network/events.hpp"

#include <gtest/gtest.h>

#include "network/net_test_util.hpp"
#include "support/recording_app_handle.hpp"

namespace quorva::network::events {
namespace {

struct Cell {
  AppHandleCell cell = std::make_shared<runtime::SetOnce<std::shared_ptr<runtime::AppHandle>>>();
  // Kept under its concrete type so a case can read events() and call fail_next(), while emit
  // reaches the same object through the cell.
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  // Separate from construction, so a case can emit while the cell exists but is still unset.
  void install() { cell->set(app); }
};

TEST(Events, PayloadsKeepTheirDeclaredOrder) {
  Cell c;
  c.install();
  emit(c.cell, kPairingWaiting, PairingWaiting{"QRTEXT", "9A:B7:A7:3A", 1700000060, 60});
  emit(c.cell, kPairingHandshakeStarted, PairingHandshakeStarted{"192.0.2.7:50000"});
  // An absent name must come out as "display_name":null, not as a missing key; the next call
  // covers the same event with a name.
  emit(c.cell, kPairingFingerprintReady, PairingFingerprintReady{"d1", std::nullopt, "5C:52:92:0A"});
  emit(c.cell, kPairingFingerprintReady, PairingFingerprintReady{"d1", "Pixel", "5C:52:92:0A"});
  emit(c.cell, kPairingDisplayNameReady, PairingDisplayNameReady{"d1", "Pixel"});
  emit(c.cell, kPairingFailed, PairingFailed{"handshake_failed"});
  emit(c.cell, kPairingRevokedPeerBlocked, PairingRevokedPeerBlocked{"AB:CD:EF:01"});
  emit(c.cell, kDeviceOnline, DeviceEvent{"d1"});
  emit(c.cell, kDeviceOffline, DeviceEvent{"d1"});
  emit(c.cell, kPairingDone, DeviceEvent{"d1"});
  // Compared as raw text, because parsed JSON objects would be equal whatever the order of their
  // keys.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"pairing:waiting",
       R"({"payload":"QRTEXT","fingerprint":"9A:B7:A7:3A","expires_at_unix":1700000060,"ttl_seconds":60})"},
      {"pairing:handshake_started", R"({"peer_addr":"192.0.2.7:50000"})"},
      {"pairing:fingerprint_ready", R"({"device_id":"d1","display_name":null,"fingerprint":"5C:52:92:0A"})"},
      {"pairing:fingerprint_ready",
       R"({"device_id":"d1","display_name":"Pixel","fingerprint":"5C:52:92:0A"})"},
      {"pairing:display_name_ready", R"({"device_id":"d1","display_name":"Pixel"})"},
      {"pairing:failed", R"({"reason":"handshake_failed"})"},
      {"pairing:revoked_peer_blocked", R"({"fingerprint":"AB:CD:EF:01"})"},
      {"device:online", R"({"device_id":"d1"})"},
      {"device:offline", R"({"device_id":"d1"})"},
      {"pairing:done", R"({"device_id":"d1"})"},
  };
  auto events = c.app->events();
  // Stops on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, expected[i].first);
    EXPECT_EQ(events[i].payload, expected[i].second);
  }
}

TEST(Events, BeforeTheShellIsReadyNothingIsSentOrLogged) {
  testing::LogCapture logs;
  Cell c;
  emit(c.cell, kDeviceOnline, DeviceEvent{"d1"});
  // A null cell pointer is a separate case from the unset cell above.
  emit(nullptr, kDeviceOnline, DeviceEvent{"d1"});
  EXPECT_TRUE(c.app->events().empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST(Events, AFailedEmitOrAnUnwritableNameIsLoggedAndSwallowed) {
  testing::LogCapture logs;
  Cell c;
  c.install();
  // Only the first emit is refused by the handle. The second fails for another reason: the byte
  // 0xFF never occurs in UTF-8, so the name cannot be written as JSON. The third must still
  // arrive, which makes one event and two warnings.
  c.app->fail_next(1);
  emit(c.cell, kDeviceOffline, DeviceEvent{"d1"});
  emit(c.cell, kPairingDisplayNameReady, PairingDisplayNameReady{"d1", "bad \xff name"});
  emit(c.cell, kDeviceOnline, DeviceEvent{"d1"});
  ASSERT_EQ(c.app->events().size(), 1u);
  EXPECT_EQ(c.app->events()[0].name, "device:online");
  auto warned = logs.with_message("pairing event emit failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_EQ(warned[0].target, "quorva_desktop_lib::network::events");
  EXPECT_EQ(testing::LogCapture::field(warned[0], "event"), "device:offline");
  EXPECT_EQ(testing::LogCapture::field(warned[0], "error"), "window is gone");
  EXPECT_EQ(testing::LogCapture::field(warned[1], "event"), "pairing:display_name_ready");
}

TEST(Events, PeerAddressesPutIpv6InBrackets) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(peer_addr_text({make_address("192.0.2.7"), 50000}), "192.0.2.7:50000");
  // Without brackets the colon before the port could not be told from those of the address.
  EXPECT_EQ(peer_addr_text({make_address("2001:db8::1"), 443}), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace quorva::network::events
