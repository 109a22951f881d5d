#pragma once
// The model engine's state and the server checks (the "ollama" names are kept for the page; they look at
// llama-server only).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "llm/engine/status.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::state {
struct EngineCells;
}

namespace quorva::ipc::commands::engine {

inline constexpr std::chrono::milliseconds kProbeTimeout{1000};
inline constexpr std::chrono::milliseconds kStatusTimeout{250};

struct ServerCheck {
  bool installed = false;  // the program file is there, or anything answers HTTP on the engine's port
  bool running = false;    // "/health" answered 2xx
};
// The program file and one "/health" request on the engine record's port.
boost::asio::awaitable<ServerCheck> check_server(const state::EngineCells& state, std::chrono::milliseconds timeout);

// Adds this area's 4 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::engine
