#pragma once
// The image catalog: search, model details, lookup by hash and installs from it.

#include <string_view>

#include "civitai/client.hpp"
#include "ipc/types.hpp"
#include "operations/catalog.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::civitai {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::civitai";

// The window's error for a catalog failure, and for a refused catalog request.
IpcError ipc_error_for(quorva::civitai::client::CivitaiError error);
IpcError ipc_error_for(const operations::catalog::Error& error);

// Adds this area's 5 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::civitai
