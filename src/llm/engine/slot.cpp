/*
 * Copies the child's pid and exit watch under the slot's lock and judges health from that copy, so
 * a slow probe holds up no task that wants the slot.
 */
#include "llm/engine/slot.hpp"

#include "llm/server/health.hpp"
#include "runtime/blocking.hpp"

namespace quorva::llm::engine::slot {

boost::asio::awaitable<std::optional<ChildRef>> current_child(server::ChildCell cell) {
  auto guard = co_await cell->lock();
  if (!guard->has_value() || !(*guard)->valid()) co_return std::nullopt;
  co_return ChildRef{(*guard)->pid(), (*guard)->exit_watch()};
}

boost::asio::awaitable<bool> owned_server_healthy(server::ChildCell cell, std::uint16_t port,
                                                  std::chrono::milliseconds timeout) {
  auto child = co_await current_child(std::move(cell));
  // A child that has exited cannot serve, so the blocking probe is skipped.
  if (!child || child->watch.exited()) co_return false;
  co_return co_await runtime::blocking(
      [&] { return server::health::child_serves(child->watch, port, timeout); });
}

}  // namespace quorva::llm::engine::slot
