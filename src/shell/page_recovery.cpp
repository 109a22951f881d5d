/*
 * Chooses between reloading and asking from the times of the page's latest ends, and starts the
 * cancelling of a pairing on the runtime's executor.
 */
#include "shell/page_recovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "ipc/commands/pairing.hpp"
#include "runtime/io_runtime.hpp"
#include "state/app_state.hpp"

namespace quorva::shell::page_recovery {

// With a window of 60 s, ends at 0, 20 and 50 s make the third one ask, since 50 - 0 < 60; a third
// at exactly 60 s reloads. The first two ends find no oldest time.
Next PageEnds::on_end(Clock::time_point now) {
  const auto oldest = earlier_[0];
  earlier_[0] = earlier_[1];
  earlier_[1] = now;
  if (oldest && now - *oldest < window_) return Next::ask;
  return Next::reload;
}

void PageEnds::forget() { earlier_ = {}; }

namespace {

// The state by value: it stays alive for as long as the cancel runs.
boost::asio::awaitable<void> cancel_pairing(std::shared_ptr<state::AppState> state) {
  (void)co_await ipc::commands::pairing::cancel_pairing_under_way(*state);
}

}  // namespace

void cancel_pairing_in_background(std::shared_ptr<state::AppState> state) {
  if (!state || state->runtime == nullptr) return;
  // Fetched before the next line moves `state` away.
  auto executor = state->runtime->executor();
  boost::asio::co_spawn(executor, cancel_pairing(std::move(state)), boost::asio::detached);
}

}  // namespace quorva::shell::page_recovery
