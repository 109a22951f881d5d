#pragma once
// The model directories: the ordered folders the model scan searches, read, replaced, extended, shrunk
// and rescanned from the Settings page.

#include <expected>
#include <filesystem>
#include <vector>

#include "ipc/types.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::models::dirs {

inline constexpr std::size_t kMaxPathBytes = 4096;

// Each path, as UTF-8 with invalid sequences replaced, is 1..4096 bytes without control characters; nothing
// else is asked (an empty list passes). invalid_input at the first that is not.
std::expected<void, IpcError> validate_model_dirs(const std::vector<std::filesystem::path>& dirs);

// Adds get_model_dirs, set_model_dirs, add_model_dir, remove_model_dir and refresh_models.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::models::dirs
