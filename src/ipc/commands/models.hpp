#pragma once
// The language-model library: model folders, the list, activation and loading, vision files, context
// length, sampling and launch overrides and the VRAM estimate.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "llm/model_info.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::models {

// Scans the in-memory model directories (the active model marked) and emits "model_list_changed" with the
// list; a failed emit is ignored.
boost::asio::awaitable<void> emit_model_list(std::shared_ptr<runtime::AppHandle> app,
                                             std::shared_ptr<state::AppState> state);

// The backend's models, "active" set by the live active id when there is one; a backend error or no
// backend gives the empty list.
boost::asio::awaitable<std::vector<llm::ModelInfo>> list_models(state::AppState& state);

// The list as the page receives it.
std::string models_json(const std::vector<llm::ModelInfo>& models);

// Adds this area's 21 commands to the table (the five of the model directories through dirs, the five of a
// model's life through lifecycle).
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::models
