#pragma once
// Restarting the application for the page (after an update has been put in place by the user, or a
// setting that needs a fresh start): the running download is paused as for a quit, both model servers are
// stopped, the log is flushed, and the process image is replaced by the same program with the same command
// line.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "llm/engine/status.hpp"
#include "shell/quit.hpp"

namespace quorva::shell::plugins::process {

// Replaces the process image; returns only on failure, with errno set (execv's contract).
using ExecFn = std::function<int(const char* path, char* const argv[])>;

inline constexpr const char* kSelfExe = "/proc/self/exe";

// This process's arguments as the kernel recorded them (/proc/self/cmdline); empty when unreadable.
std::vector<std::string> own_command_line();

// Pauses the running download at its synced count (pause_downloads_blocking: the state file holds it and
// the new process restores it), kills and reaps the llama-server child, tears the image server down, flushes
// the log and execs /proc/self/exe with `argv` (own_command_line() when empty). Returns only when the exec
// failed: the servers are then stopped, the queue starts nothing more, and the application goes on; the text
// says why. Main thread only.
std::string restart(const QuitDownloads& downloads, const llm::engine::status::ServerChildSlot& llama_server_child,
                    image::ImageContext& image, ShellControl& control, std::vector<std::string> argv = {},
                    ExecFn exec = {});

}  // namespace quorva::shell::plugins::process
