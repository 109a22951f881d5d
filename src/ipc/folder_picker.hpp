#pragma once
// The desktop's folder picker as the download-folder commands see it. The shell's picker runs the dialog
// on the GTK main loop; tests script the answers.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quorva::ipc {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the picker opened at `start` and blocks the calling thread (never the main thread) until the user
  // chooses a folder (its path) or cancels (none). An error: the picker could not be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick(const std::filesystem::path& start) = 0;
};

}  // namespace quorva::ipc
