#pragma once
// What command bodies ask of the running desktop shell. The shell fills the record in when it builds the
// command table; the application layer never sees the shell's own types.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/folder_picker.hpp"

namespace quorva::ipc {

struct ShellActions {
  // The quit sequence (model servers stopped, log flushed, exit requested), run before confirmed_quit
  // answers. Blocking: called on the main thread. Empty: nothing happens.
  std::function<void()> quit;
  // The opener's launcher: hands a URI (here a file: URI of a folder) to the desktop's default handler.
  // Empty: every open fails.
  std::function<std::expected<void, std::string>(const std::string& uri)> launch_uri;
  // The opener's open_url: refuses what the page may never open, then launches through the same launcher.
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  // The native folder picker. Empty: picking fails with io_error.
  std::shared_ptr<FolderPicker> folder_picker;
};

}  // namespace quorva::ipc
