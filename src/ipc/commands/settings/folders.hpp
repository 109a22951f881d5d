#pragma once
// The three download folders (language models, image models, LoRAs): reading them, setting one after a write
// probe, and the folder picker; and the checks the settings record shares.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ipc/types.hpp"

namespace quorva::config {
struct DownloadPaths;
}

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::settings::folders {

enum class Kind { llm, image, lora };
inline constexpr Kind kKinds[] = {Kind::llm, Kind::image, Kind::lora};

// "llm", "image" or "lora".
std::optional<Kind> parse_kind(std::string_view text);

std::filesystem::path& folder_of(config::DownloadPaths& paths, Kind kind);

// The text and form a download folder must have before anything on disk is touched: a checked text of at
// most the model folders' length, and absolute. invalid_input otherwise.
std::expected<void, IpcError> check_download_path(const std::filesystem::path& path);

// A write probe in `dir`: a new file named ".quorva-write-probe" (that name taken: a unique name with that
// prefix) created without following a link, then deleted. Only what it created is deleted. io_error when
// nothing can be created there (not writable, not a folder).
std::expected<void, IpcError> probe_writable(const std::filesystem::path& dir);

// Adds get_download_paths, set_download_path and pick_download_folder.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::settings::folders
