#pragma once
// The Settings page's commands, one job per file under settings/: the record (`record`), the download
// folders (`folders`), the global sampling and launch settings with a model's context length
// (`generation`), the director (`director`), and language, phone attestation, GPU memory swap mode and the
// window's two flags (`general`).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/runtime_overrides.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::settings {

// One log target for the whole area, whichever file logs.
inline constexpr std::string_view kLogTarget = "quorva_desktop_lib::ipc::commands::settings";

// The longest model id the area's commands take, in bytes.
inline constexpr std::size_t kMaxIdBytes = 512;

// The file of model `id` in the live settings' folders (none: no such model).
boost::asio::awaitable<std::optional<std::filesystem::path>> resolve_model(state::AppState& s, const std::string& id);

// Whether replacing the launch overrides `before` by `after` touches the server's command line: they differ
// in any field (texts as they stand) and one of them holds a launch-relevant field. The global launch
// settings and a model's own overrides both ask it.
bool reload_required(const llm::RuntimeOverrides& before, const llm::RuntimeOverrides& after);

// Adds this area's 21 commands to the table (the global sampling, launch and context-length ones included).
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::settings
