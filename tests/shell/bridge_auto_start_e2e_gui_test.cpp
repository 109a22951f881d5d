// The bridge starts with the real program when the settings ask for it (the default): after the set-up hook
// it listens on the configured port and answers a phone's handshake attempt. With bridge_auto_start false
// nothing listens and no bridge line is logged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "shell/program_harness.hpp"
#include "support/keyring_session.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"
#include "support/test_phone.hpp"

namespace quorva::shell {
namespace {

using namespace std::chrono_literals;
using program_harness::IsolatedHome;
using program_harness::Program;
using program_harness::wait_for;
using program_harness::wait_until_up;
using testing::read_file;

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
  void SetUp() override {
    ASSERT_NE(home_.bridge_port(), 0);
    // The program's key-store entries go to a session keyring of this test's own.
    ASSERT_TRUE(testing::join_fresh_session_keyring());
  }

  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(testing::desktop_program(), output_.path() / "stdout.txt", err());
    EXPECT_TRUE(program->started());
    return program;
  }
  std::filesystem::path err() const { return output_.path() / "stderr.txt"; }

  IsolatedHome home_;
  testing::TempDir output_;
  testing::ScopedEnv level_{"SPDLOG_LEVEL", "debug"};
  testing::ScopedEnv colour_{"NO_COLOR", "1"};
  // No system bus: the bridge runs unadvertised and nothing reaches the machine's network.
  testing::ScopedEnv system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorva-test-bus"};
};

TEST_F(BridgeAutoStart, TheBridgeListensOnTheConfiguredPortAndAnswersAHandshake) {
  auto program = start();
  ASSERT_TRUE(program->started());
  wait_until_up(err(), *program);

  const std::string port = std::to_string(home_.bridge_port());
  ASSERT_TRUE(wait_for(err(), std::regex("INFO bridge auto-started at app launch"), 0, *program, 60s))
      << read_file(err());
  const std::string text = read_file(err());
  EXPECT_NE(text.find("bridge server bound port=" + port), std::string::npos) << text;
  EXPECT_EQ(text.find("bridge auto-start failed"), std::string::npos) << text;

  // A phone with keys the desktop does not know: the desktop reads its first handshake message, refuses it
  // and closes the connection.
  testing::TestPhone phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", home_.bridge_port()));
  crypto::Key32 unknown_desktop{};
  unknown_desktop.fill(7);
  crypto::Key32 unknown_psk{};
  unknown_psk.fill(9);
  auto first = phone.first_message(unknown_desktop, unknown_psk);
  ASSERT_TRUE(first);
  ASSERT_TRUE(phone.send_raw_frame(*first));
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_TRUE(wait_for(err(), std::regex("bridge connection accepted peer=127\\.0\\.0\\.1:"), 0, *program, 30s))
      << read_file(err());
  EXPECT_TRUE(wait_for(err(), std::regex("bridge connection ended"), 0, *program, 30s)) << read_file(err());
  EXPECT_TRUE(program->running());
}

TEST_F(BridgeAutoStart, SwitchedOffNothingListens) {
  home_.write_settings({{"bridge_bind_address", "127.0.0.1"}, {"bridge_auto_start", false}});
  auto program = start();
  ASSERT_TRUE(program->started());
  wait_until_up(err(), *program);

  // The auto-start task runs right after the set-up hook; give it ample time to do anything it would do.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(accepts(home_.bridge_port())) << "attempt " << i;
    std::this_thread::sleep_for(100ms);
  }
  const std::string text = read_file(err());
  EXPECT_EQ(text.find("bridge auto-start"), std::string::npos) << text;
  EXPECT_EQ(text.find("bridge server bound"), std::string::npos) << text;
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace quorva::shell
