#pragma once
// Looking at the llama-server child slot without keeping it: which child it holds, and whether that child
// is the live server on the engine port.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "llm/server/child_cell.hpp"
#include "runtime/process.hpp"

namespace quorva::llm::engine::slot {

struct ChildRef {
  int pid = -1;
  runtime::process::ExitWatch watch;
};

// The child in the slot, if any; the slot's lock is held only to copy its pid and exit watch.
boost::asio::awaitable<std::optional<ChildRef>> current_child(server::ChildCell cell);

// The slot holds a live child that owns the port's listener and answers "/health" within the time-out. An
// answer from any other process does not count.
boost::asio::awaitable<bool> owned_server_healthy(server::ChildCell cell, std::uint16_t port,
                                                  std::chrono::milliseconds timeout);

}  // namespace quorva::llm::engine::slot
