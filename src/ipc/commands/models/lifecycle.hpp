#pragma once
// The life of one installed language model: remove, rename, make active, load now (with a warm-up pass),
// and unload (the language model or the resident image model).
//
// Switches (make active, and a load that starts a server) wait for the engine's switch lock and hold it
// until their last status, so two never interleave; unload and remove never wait for it: they take the
// child slot and end a load in progress, whose switch then answers engine_load_failed "cancelled".

#include <expected>
#include <string>
#include <string_view>

#include "ipc/types.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::models::lifecycle {

inline constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::models";
inline constexpr std::size_t kMaxIdBytes = 512;
inline constexpr std::size_t kMaxLabelChars = 64;
// What the warm-up pass's HTTP error record keeps of the answer's body.
inline constexpr std::size_t kWarmBodyChars = 400;

// A label as stored: trimmed, 1..64 characters, no "/", "\", ".." or control character.
std::expected<std::string, IpcError> check_label(std::string_view label);

// The warm-up pass's request body.
std::string warm_pass_body();

// Adds remove_model, rename_model, set_active_model, warm_llm and unload_active_model.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::models::lifecycle
