// The bridge starts with the test build of the program when the settings ask for it (the default): after the
// set-up hook it listens on the configured port and answers a phone's handshake attempt. With bridge_auto_start
// false nothing listens and no bridge line is logged. The engine is not installed, and the installer reaches only
// a closed loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/program_harness.hpp"
#include "support/paths.hpp"
#include "support/test_phone.hpp"

namespace quorva::shell {
namespace {

using namespace std::chrono_literals;
using program_harness::Window;
using program_harness::wait_until_up;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class BridgeAutoStart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(window_.home().bridge_port(), 0); }

  // No system bus: the bridge runs unadvertised and nothing reaches the machine's network.
  testing::ScopedEnv system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorva-test-bus"};
  // The home's own settings: the bridge on the loopback address, started with the program.
  Window window_{{.settings = std::nullopt, .llama_standin = false}};
};

TEST_F(BridgeAutoStart, TheBridgeListensOnTheConfiguredPortAndAnswersAHandshake) {
  ASSERT_TRUE(window_.start());
  wait_until_up(window_.err(), window_.program());

  const std::string port = std::to_string(window_.home().bridge_port());
  ASSERT_TRUE(window_.logged("INFO bridge auto-started at app launch"))
      << window_.log();
  const std::string text = window_.log();
  EXPECT_NE(text.find("bridge server bound port=" + port), std::string::npos) << text;
  EXPECT_EQ(text.find("bridge auto-start failed"), std::string::npos) << text;

  // A phone with keys the desktop does not know: the desktop reads its first handshake message, refuses it
  // and closes the connection.
  testing::TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", window_.home().bridge_port()));
  crypto::Key32 unknown_desktop{};
  unknown_desktop.fill(7);
  crypto::Key32 unknown_psk{};
  unknown_psk.fill(9);
  auto first = phone.first_message(unknown_desktop, unknown_psk);
  ASSERT_TRUE(first);
  ASSERT_TRUE(phone.send_raw_frame(*first));
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_TRUE(window_.logged("bridge connection accepted peer=127\\.0\\.0\\.1:", 0))
      << window_.log();
  EXPECT_TRUE(window_.logged("bridge connection ended", 0)) << window_.log();
  EXPECT_TRUE(window_.running());
}

TEST_F(BridgeAutoStart, SwitchedOffNothingListens) {
  window_.home().write_settings({{"bridge_bind_address", "127.0.0.1"}, {"bridge_auto_start", false}});
  ASSERT_TRUE(window_.start());
  wait_until_up(window_.err(), window_.program());

  // The auto-start task runs right after the set-up hook; give it ample time to do anything it would do.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(accepts(window_.home().bridge_port())) << "attempt " << i;
    std::this_thread::sleep_for(100ms);
  }
  const std::string text = window_.log();
  EXPECT_EQ(text.find("bridge auto-start"), std::string::npos) << text;
  EXPECT_EQ(text.find("bridge server bound"), std::string::npos) << text;
  EXPECT_TRUE(window_.running());
}

}  // namespace
}  // namespace quorva::shell
