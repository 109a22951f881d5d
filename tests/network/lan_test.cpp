/*
 * Checks what LanAdapter does when it has no Avahi daemon to register with, and when it is stopped
 * without ever being started. Two tests point DBUS_SYSTEM_BUS_ADDRESS at a socket path where
 * nothing listens, or at a private dbus-daemon that has no Avahi on it. Both then hand the adapter
 * to one helper, which expects start() to fail as unavailable and no registration to be logged.
 * The variable has to be set before start() runs, and the log capture has to exist by then too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "network/lan.hpp"
#include "network/net_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/piped_child.hpp"
#include "support/temp_home.hpp"

namespace quorva::network::lan {
namespace {

using quorva::testing::LogCapture;
using quorva::testing::run_coro;
using quorva::testing::ScopedEnv;
using quorva::testing::TempDir;
using namespace std::chrono_literals;

const std::string kKey = "q1Yl3O0i3mH1QxIhS6c1d0l0QWx2Hq2v9bJw8n3d0lA=";

void expect_unavailable_and_silent(LanAdapter& lan, const LogCapture& logs) {
  auto r = run_coro(lan.start(kKey));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LanError::Kind::unavailable);
  // Avahi's own text for a missing daemon.
  EXPECT_EQ(r.error().text, "Daemon not running");
  EXPECT_EQ(lan.registered_name(), "");
  // The stop() comes before the log checks, so they also prove that nothing is reported as
  // unregistered when nothing was registered.
  run_coro(lan.stop());
  EXPECT_FALSE(logs.has("mDNS service registered"));
  EXPECT_FALSE(logs.has("mDNS service unregistered"));
}

TEST(LanAdapter, UnavailableWhenNoSystemBusAnswers) {
  TempDir dir;
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  LogCapture logs;
  LanAdapter lan("quorva-desktop-0123456789ab", 11436);
  expect_unavailable_and_silent(lan, logs);
}

TEST(LanAdapter, UnavailableWhenTheBusHasNoAvahi) {
  const std::filesystem::path dbus_daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(dbus_daemon)) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir;
  auto socket = dir.path() / "bus";
  quorva::testing::write_file(dir.path() / "bus.conf",
                              "<busconfig><type>system</type><listen>unix:path=" + socket.string() +
                                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                  "<allow receive_sender=\"*\"/></policy></busconfig>\n");
  quorva::testing::PipedChild daemon({dbus_daemon.string(), "--config-file=" + (dir.path() / "bus.conf").string(),
                                      "--nofork", "--nopidfile", "--print-address=1"});
  // The daemon prints its address once it listens (its socket file appears a moment before).
  std::string address;
  // Reads one byte at a time up to the newline, each within 10 seconds; if the daemon dies or
  // stays silent, the test ends with its stderr text.
  while (address.empty() || address.back() != '\n') {
    auto byte = daemon.read_exact(1, 10s);
    ASSERT_TRUE(byte) << daemon.stderr_text();
    address.push_back(static_cast<char>(byte->front()));
  }

  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
  LogCapture logs;
  LanAdapter lan("quorva-desktop-0123456789ab", 11436);
  expect_unavailable_and_silent(lan, logs);
}

TEST(LanAdapter, StopWithoutStartDoesNothing) {
  LogCapture logs;
  LanAdapter lan("quorva-desktop-0123456789ab", 11436);
  EXPECT_EQ(lan.instance_name(), "quorva-desktop-0123456789ab");
  EXPECT_EQ(lan.port(), 11436);
  run_coro(lan.stop());
  // Repeated, because neither the first stop nor the next may log a line.
  run_coro(lan.stop());
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace quorva::network::lan
