#pragma once
// The Diagnostics page: disk space, the pre-flight record and the diagnostics reports; the data and logs
// folders and secure web addresses, opened with the desktop's default handler.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/shell_actions.hpp"
#include "ipc/types.hpp"

namespace quorva::ipc {
class CommandList;
struct CommandServices;
}  // namespace quorva::ipc

namespace quorva::ipc::commands::diagnostics {

// The file: URI of an absolute path (as UTF-8 with invalid sequences replaced, every byte outside the
// unreserved set and "/" percent-encoded).
std::string file_uri(const std::filesystem::path& path);

// Hands the folder's file: URI to the opener's launcher; io_error when it reports any error.
std::expected<void, IpcError> open_path(const ShellActions& shell, const std::filesystem::path& path);

// Opens an address that begins with "https://" exactly, is at most 2048 bytes and holds no control
// character; invalid_input otherwise, io_error when the opener refuses or fails.
std::expected<void, IpcError> open_external(const ShellActions& shell, std::string_view url);

// Adds this area's 7 commands to the table.
void add_commands(CommandList& list, const CommandServices& services);

}  // namespace quorva::ipc::commands::diagnostics
