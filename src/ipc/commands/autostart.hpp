#pragma once
// "Start at login": the XDG autostart entry that starts this program when the user logs in.

#include <expected>
#include <filesystem>
#include <string>

#include "storage/io_error.hpp"

namespace quorva::ipc::commands::autostart {

inline constexpr std::string_view kEntryName = "com.quorva.desktop.desktop";

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else ~/.config/autostart.
std::filesystem::path entry_dir();

// The Exec value that starts `program` with no arguments: the path in double quotes with the characters
// the Desktop Entry rules reserve inside quotes escaped, then written as an escaped string value.
std::string exec_value(const std::filesystem::path& program);

// The entry's whole text.
std::string entry_text(const std::filesystem::path& program);

// Writes the entry atomically when `enabled` (Exec: this program), removes it otherwise (gone already is
// fine).
std::expected<void, storage::IoError> sync(bool enabled);
std::expected<void, storage::IoError> sync(bool enabled, const std::filesystem::path& program);

}  // namespace quorva::ipc::commands::autostart
