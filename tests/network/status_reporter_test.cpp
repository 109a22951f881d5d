/*
 * Checks how BridgeStatusReporter keeps the shared status in step with devices that connect and
 * drop, and what it publishes. The fixture keeps the status behind an async mutex and records each
 * callback, so stored and published values can be compared.
 */
#include "network/connection_state.hpp"

#include <gtest/gtest.h>

#include "network/net_test_util.hpp"

namespace quorva::network {
namespace {

struct Published {
  ConnectionState state;
  std::vector<PeerDescriptor> peers;
};

struct StatusReporter : ::testing::Test {
  SharedBridgeStatus status = std::make_shared<runtime::AsyncMutex<BridgeServiceStatus>>();
  std::vector<Published> published;
  // Declared last because it is built from status and its callback writes to published.
  BridgeStatusReporter reporter{status, [this](ConnectionState s, std::vector<PeerDescriptor> p) {
                                  published.push_back({s, std::move(p)});
                                }};

  void connect(std::string id, std::string name, std::uint64_t at) {
    testing::run_coro(reporter.mark_peer_connected(PeerDescriptor{std::move(id), std::move(name), at}));
  }
  void disconnect(std::string id) { testing::run_coro(reporter.mark_peer_disconnected(std::move(id))); }
  // Copies under the lock, which is released when the statement ends.
  BridgeServiceStatus snapshot() { return *status->lock_blocking(); }
};

TEST_F(StatusReporter, ASecondSessionOfADeviceOnlyRefreshesItsName) {
  status->lock_blocking()->state = ConnectionState::waiting_for_peer;
  connect("d1", "Pixel", 100);
  connect("d2", "iPhone", 200);
  // The device keeps its place and its first time, 100 and not 300; only the name changes, yet
  // this is published too.
  connect("d1", "Pixel 8", 300);
  auto s = snapshot();
  EXPECT_EQ(s.state, ConnectionState::connected);
  EXPECT_EQ(s.peers, (std::vector<PeerDescriptor>{{"d1", "Pixel 8", 100}, {"d2", "iPhone", 200}}));
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[2].peers, s.peers);

  disconnect("d1");
  EXPECT_EQ(snapshot().state, ConnectionState::connected);  // d2 is still there
  disconnect("d2");
  EXPECT_EQ(snapshot().state, ConnectionState::waiting_for_peer);
  EXPECT_TRUE(snapshot().peers.empty());
  EXPECT_EQ(published.back().state, ConnectionState::waiting_for_peer);
}

// Only connected falls back to waiting_for_peer. Both rows of d1 go with one disconnect.
TEST_F(StatusReporter, DisconnectingLeavesOtherStatesAlone) {
  for (ConnectionState st :
       {ConnectionState::stopping, ConnectionState::idle, ConnectionState::waiting_for_peer}) {
    {
      // The inner block frees the lock before disconnect, which needs it to update the status.
      auto g = status->lock_blocking();
      g->state = st;
      g->peers = {{"d1", "Pixel", 1}, {"d1", "Pixel", 1}};
    }
    disconnect("d1");
    EXPECT_EQ(snapshot().state, st);
    EXPECT_TRUE(snapshot().peers.empty());
    EXPECT_EQ(published.back().state, st);
  }
}

TEST(BridgeStatusReporterWithoutPublisher, StillUpdatesTheStatus) {
  auto status = std::make_shared<runtime::AsyncMutex<BridgeServiceStatus>>();
  // A null callback is allowed: nothing is published, but the state still changes.
  BridgeStatusReporter reporter(status, nullptr);
  testing::run_coro(reporter.mark_peer_connected(PeerDescriptor{"d", "Paired device", 5}));
  EXPECT_EQ(status->lock_blocking()->state, ConnectionState::connected);
}

}  // namespace
}  // namespace quorva::network
