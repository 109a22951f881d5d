#pragma once
// The desktop's folder picker for the download-folder commands: a GtkFileChooserNative in folder mode. GTK
// is main-thread only, so the dialog runs on the GTK main loop while the caller's thread waits for it.

#include <memory>

#include "ipc/folder_picker.hpp"

namespace quorva::shell::gtk::folder_picker {

// pick() must be called off the main thread (the commands call it from the blocking pool).
std::shared_ptr<ipc::FolderPicker> make();

}  // namespace quorva::shell::gtk::folder_picker
