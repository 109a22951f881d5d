// The bridge service's life cycle and its listeners on loopback, with the core booted on a temp home and a
// fake mDNS advertiser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "network/bridge/transport/bridge_server.hpp"
#include "network/bridge/transport/socket_opts.hpp"
#include "network/bridge_harness.hpp"
#include "support/lingering_connection.hpp"

namespace quorva::network {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::TestPhone;

// Keeps the states in the order they were published and drops the peers. It works on a locked
// copy, so a state published by the service's threads after the call does not show up; tests that
// expect a later state have to poll.
std::vector<ConnectionState> states(const BridgeHarness& h) {
  std::vector<ConnectionState> out;
  for (const auto& p : h.publications()) out.push_back(p.state);
  return out;
}

TEST(BridgeService, StartTwiceConfirmsAndStopTwicePublishesBothTimes) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.advertiser->starts(), 1);
  // The second start does not register again, but it does publish the waiting state once more, so
  // two equal entries are expected.
  EXPECT_EQ(states(h), (std::vector{ConnectionState::waiting_for_peer, ConnectionState::waiting_for_peer}));
  EXPECT_TRUE(h.run(h.bridge->is_running()));

  // With a phone connected, a second start changes nothing and publishes nothing.
  TestPhone phone;
  h.pair(phone);
  // pair() returns once the status lists the phone, and the publication may follow a moment later.
  // Without this wait it could arrive after `before` is taken and be blamed on the second start.
  ASSERT_TRUE(testing::eventually([&] { return states(h).back() == ConnectionState::connected; }));
  const auto before = h.publications().size();
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.publications().size(), before);
  EXPECT_EQ(h.run(h.bridge->peer_display_name()), "Paired device");

  h.run(h.bridge->stop());
  h.run(h.bridge->stop());
  auto s = states(h);
  // Guards the iterator arithmetic below. Just the last four entries are compared, because
  // starting and pairing have already published others; each stop adds a stopping and an idle.
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(std::vector(s.end() - 4, s.end()),
            (std::vector{ConnectionState::stopping, ConnectionState::idle, ConnectionState::stopping,
                         ConnectionState::idle}));
  // The fake counts a withdrawal only while it is registered, so the second stop adds none.
  EXPECT_EQ(h.advertiser->withdrawals(), 1);
  EXPECT_FALSE(h.run(h.bridge->is_running()));
}

TEST(BridgeService, BindAddressChoosesTheOneListener) {
  struct Case {
    std::string address;
    std::string label;
    std::string phone_host;
  } cases[] = {{"127.0.0.1", "ipv4", "127.0.0.1"},
               {"[::1]", "ipv6", "::1"},
               // The address itself is bound: a bare IPv6 address, the IPv6 wildcard, blanks around it.
               {"::1", "ipv6", "::1"},
               {"::", "ipv6", "::1"},
               {" 127.0.0.1 ", "ipv4", "127.0.0.1"}};
  // A new harness per address gives each case its own port, and the previous bridge has been
  // stopped by the destructor before the next one starts.
  for (const auto& c : cases) {
    BridgeHarness h;
    ASSERT_TRUE(h.start(c.address)) << c.address;
    auto bound = h.run(h.bridge->listening());
    ASSERT_EQ(bound.size(), 1u) << c.address;
    EXPECT_EQ(bound[0].first, c.label);
    EXPECT_EQ(bound[0].second.port(), h.port);
    TestPhone phone;
    EXPECT_TRUE(phone.connect(c.phone_host, h.port)) << c.address;
  }
}

TEST(BridgeService, WithoutABindAddressBothFamiliesListen) {
  BridgeHarness h;
  testing::LogCapture logs;
  ASSERT_TRUE(h.start(std::nullopt));
  auto bound = h.run(h.bridge->listening());
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].first, "ipv4");
  EXPECT_EQ(bound[1].first, "ipv6");
  EXPECT_EQ(logs.field_of("bridge server bound", "count"), "2");
  TestPhone v4, v6;
  EXPECT_TRUE(v4.connect("127.0.0.1", h.port));
  EXPECT_TRUE(v6.connect("::1", h.port));
}

TEST(BridgeService, UnparsableAddressFailsAndRestoresTheStateBefore) {
  // In order: a character that is no hex digit, a host name instead of an address, three parts
  // where IPv4 needs four, an unclosed bracket, and an address that brings its own port although
  // the harness has already fixed one.
  for (std::string bad : {"::g", "localhost", "1.2.3", "[::1", "127.0.0.1:80"}) {
    BridgeHarness h;
    auto r = h.start(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, BridgeStartError::Kind::listener);
    EXPECT_EQ(r.error().display(), "TCP listener failed: io: invalid socket address syntax") << bad;
    EXPECT_EQ(states(h), std::vector{ConnectionState::failed});
    // The address is rejected before mDNS is touched, so there is no registration to undo.
    EXPECT_EQ(h.advertiser->starts(), 0);
  }
  // From a waiting state the failed start puts the state and the peers back.
  BridgeHarness h;
  std::vector<PeerDescriptor> peers{{"d1", "Phone", 5}};
  // Gives the failed start a state and a peer list to put back; in the loop above there was none,
  // and the outcome there was failed.
  h.run(h.bridge->set_state(ConnectionState::waiting_for_peer, peers));
  ASSERT_FALSE(h.start("1.2.3"));
  auto last = h.publications().back();
  EXPECT_EQ(last.state, ConnectionState::waiting_for_peer);
  EXPECT_EQ(last.peers, peers);
}

// The port may carry a connection an earlier test left lingering (TIME_WAIT): the other program's listener
// binds as the bridge's own do, with SO_REUSEADDR, which such a connection does not stop.
TEST(BridgeService, PortTakenOnIpv4FailsWithoutAnIpv6Listener) {
  for (const bool lingering : {false, true}) {
    SCOPED_TRACE(lingering ? "a connection lingering on the port" : "a quiet port");
    BridgeHarness h;
    if (lingering) {
      ASSERT_TRUE(testing::leave_lingering_connection(h.port));
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(h.port);
    // Taking every IPv4 address makes the clash independent of which IPv4 address the bridge
    // binds.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // Listening is what makes the port taken: with SO_REUSEADDR on both sides, Linux lets two
    // sockets bind the same port as long as neither listens.
    ASSERT_EQ(::listen(fd, 4), 0);
    testing::LogCapture logs;
    auto r = h.start(std::nullopt);
    ::close(fd);
    ASSERT_FALSE(r);
    // Checks the prefix alone, since the rest is the system's own error text.
    EXPECT_EQ(r.error().display().rfind("TCP listener failed: io: ", 0), 0u) << r.error().display();
    EXPECT_TRUE(logs.has("bridge listener bind failed"));
    EXPECT_FALSE(logs.has("bridge server bound"));
    // The blocking socket was IPv4 and is closed by now, so an answer on ::1 could come only from
    // an IPv6 listener the failed start had left behind.
    TestPhone v6;
    EXPECT_FALSE(v6.connect("::1", h.port));
  }
}

// A connection of an earlier run lingering on the bridge's port does not keep the bridge from listening there.
TEST(BridgeService, StartsOnAPortWithALingeringConnection) {
  BridgeHarness h;
  ASSERT_TRUE(testing::leave_lingering_connection(h.port));
  ASSERT_TRUE(h.start(std::nullopt));
  EXPECT_EQ(h.run(h.bridge->listening()).size(), 2u);
  TestPhone v4, v6;
  EXPECT_TRUE(v4.connect("127.0.0.1", h.port));
  EXPECT_TRUE(v6.connect("::1", h.port));
}

TEST(BridgeService, WithoutAnAvahiDaemonTheBridgeRunsUnadvertised) {
  BridgeHarness h;
  // The kind of error decides the outcome: `unavailable` is logged and the start succeeds, while
  // `failed` in the next test makes the whole start fail.
  h.advertiser->fail_with(lan::LanError::Kind::unavailable, "Daemon not running");
  testing::LogCapture logs;
  ASSERT_TRUE(h.start());
  EXPECT_EQ(logs.field_of("mDNS unavailable", "error"), "Daemon not running");
  EXPECT_TRUE(h.run(h.bridge->is_running()));
  EXPECT_EQ(states(h), std::vector{ConnectionState::waiting_for_peer});
  TestPhone phone;
  h.pair(phone);
}

TEST(BridgeService, RefusedRegistrationShutsTheListenersDown) {
  BridgeHarness h;
  h.advertiser->fail_with(lan::LanError::Kind::failed, "Local name collision");
  testing::LogCapture logs;
  auto r = h.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeStartError::Kind::lan);
  EXPECT_EQ(r.error().display(), "LAN adapter failed: mDNS error: Local name collision");
  EXPECT_EQ(logs.field_of("LAN bring-up failed", "error"), "Local name collision");
  // The waiting state is published before the registration is tried, so a refusal shows up as a
  // second publication and the listeners already open have to be closed again.
  EXPECT_EQ(states(h), (std::vector{ConnectionState::waiting_for_peer, ConnectionState::failed}));
  EXPECT_FALSE(h.run(h.bridge->is_running()));
  TestPhone phone;
  EXPECT_FALSE(phone.connect("127.0.0.1", h.port));
}

TEST(BridgeService, StartFillsAnEmptyActiveImageModelFromTheSettings) {
  BridgeHarness h;
  // Written after the harness has booted the core, so the value found at the end was carried over
  // by start().
  h.state->settings->write_blocking()->active_image_model_id = "sdxl-base";
  ASSERT_TRUE(h.start());
  EXPECT_EQ(*h.state->active_image_model_id->try_read().value(), "sdxl-base");
}

TEST(BridgeService, PeerDisplayNameIsTheFirstConnectedPhone) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  EXPECT_FALSE(h.run(h.bridge->peer_display_name()));
  TestPhone a;
  const auto id = h.pair(a);
  auto devices = h.devices();
  devices[0].display_name = "Anna";
  // Renames the stored row while the phone's session is open. The service is still expected to
  // answer "Paired device" below, so a rename in the store does not reach the name it reports.
  ASSERT_TRUE(network::paired_devices::PAIRED_DEVICES.save(*h.store, devices));
  TestPhone b;
  h.pair(b);
  ASSERT_TRUE(testing::eventually([&] { return h.run(h.bridge->status_snapshot()).peers.size() == 2; }));
  EXPECT_EQ(h.run(h.bridge->peer_display_name()), "Paired device");
  EXPECT_EQ(h.run(h.bridge->status_snapshot()).peers[0].device_id, id);
}

TEST(BridgeService, ConnectionsAwaitingTheirHandshakeAreCapped) {
  auto endpoints = testing::short_endpoints();
  endpoints.max_unauthenticated_per_address = 2;
  BridgeHarness h(endpoints);
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  TestPhone a, b, c;
  ASSERT_TRUE(a.connect("127.0.0.1", h.port));
  ASSERT_TRUE(b.connect("127.0.0.1", h.port));
  // A successful connect means only that the kernel completed it. Waiting for both accept lines
  // makes sure `a` and `b` hold the two places before `c` arrives.
  ASSERT_TRUE(testing::eventually([&] { return logs.count("bridge connection accepted") == 2; }));
  ASSERT_TRUE(c.connect("127.0.0.1", h.port));
  EXPECT_TRUE(c.wait_closed(2s));
  EXPECT_FALSE(a.wait_closed(200ms));
  EXPECT_TRUE(testing::eventually([&] { return logs.has("bridge: connections closed over the pending cap"); }));

  // An admitted phone gives its place back.
  a.close();
  b.close();
  ASSERT_TRUE(testing::eventually([&] { return logs.count("bridge connection ended") == 2; }));
  // `a` and `b` closed without sending anything, which counts as two failed handshakes, and a
  // third would trip the cooldown. Clearing the count keeps that limit out of a test about the
  // cap.
  BridgeHarness::clear_rate_limits();
  TestPhone phone;
  h.pair(phone);
  TestPhone d, e;
  ASSERT_TRUE(d.connect("127.0.0.1", h.port));
  ASSERT_TRUE(e.connect("127.0.0.1", h.port));
  // Three connections are now open from one address with a cap of two. If the paired phone still
  // held a place, `e` would be the third and be closed; the 5 s handshake deadline is too far off
  // to interfere.
  EXPECT_FALSE(e.wait_closed(300ms));
}

// Out of descriptors: every accept fails until one is free again. The listener rests between attempts
// instead of spinning, and accepts again afterwards.
TEST(BridgeService, FailedAcceptsPauseAndDoNotEndTheListener) {
  BridgeHarness h;
  ASSERT_TRUE(h.start());
  testing::LogCapture logs;
  // Opened before the limit drops, because no descriptor could be had for it afterwards.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit tight = before;
  // The limit is one above the highest number allowed: if 41 is the highest in use, a limit of 42
  // permits 0 to 41. Gaps below it are still free, which is why the fillers follow.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // take the free numbers below the limit too
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(h.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the bridge cannot accept: the kernel completes the connection and leaves it
  // in the listener's queue, where each accept attempt fails for want of a descriptor.
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::this_thread::sleep_for(600ms);
  // Restored, and the fillers closed, before the results are checked: a failing ASSERT leaves the
  // function at once and would otherwise starve the tests that follow of descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(connected);
  const auto failures = logs.count("bridge accept failed");
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 10u);  // about one every 100 ms, not a busy loop
  // No new connection is made; the one still queued is accepted once descriptors are free.
  ASSERT_TRUE(testing::eventually([&] { return logs.has("bridge connection accepted"); }));
  ::close(client);
}

TEST(BridgeServer, KeepAliveIsSwitchedOnWithTheBridgeTimings) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  // Connecting before accept() works on a single thread because the kernel finishes the connection
  // from the listen queue.
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  bridge::transport::socket_opts::apply_tcp_keepalive(server, std::chrono::seconds(30),
                                                      std::chrono::seconds(10));
  boost::asio::socket_base::keep_alive on;
  server.get_option(on);
  EXPECT_TRUE(on.value());
  int idle = 0, interval = 0;
  socklen_t len = sizeof idle;
  ::getsockopt(server.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(server.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(interval, 10);
}

TEST(BridgeServer, SocketAddressSyntax) {
  using bridge::transport::parse_socket_address;
  // A port is required, and IPv6 needs brackets to set the address apart from it. Among the
  // refused forms, 65536 is one above the largest port, and signs, trailing letters and a leading
  // blank are not tolerated, although start() accepts blanks around a bind address.
  EXPECT_EQ(parse_socket_address("127.0.0.1:11436")->port(), 11436);
  EXPECT_TRUE(parse_socket_address("[::1]:80")->address().is_v6());
  EXPECT_TRUE(parse_socket_address("[fe80::1]:80"));
  EXPECT_TRUE(parse_socket_address("0.0.0.0:0"));
  for (auto bad : {"::1:80", "[::1]", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:8x", "host:80",
                   "[127.0.0.1]:80", "1.2.3.4:5:6", " 127.0.0.1:80", "127.0.0.1:+80"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

}  // namespace
}  // namespace quorva::network
