/*
 * Turns GTK's asynchronous folder dialog into a blocking call. The caller's thread queues the
 * dialog on the main loop and waits on a future, which the response handler fulfils. A chosen
 * folder comes back as a path, a cancelled dialog as an empty optional, and a dialog that could
 * not be created as an error.
 */
#include "shell/gtk/folder_picker.hpp"

#include <gtk/gtk.h>

#include <future>

#include "shell/gtk/main_loop.hpp"

namespace quorva::shell::gtk::folder_picker {
namespace {

using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;

// Lives on the heap from pick() until the answer is set; the main-loop path that sets it also
// deletes this.
struct Pending {
  std::promise<Answer> answer;
  GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  pending->answer.set_value(std::move(chosen));
  gtk_native_dialog_destroy(dialog);
  // Destroying a native dialog does not drop the reference its constructor returned.
  g_object_unref(pending->dialog);
  delete pending;
}

class GtkFolderPicker final : public ipc::FolderPicker {
 public:
  Answer pick(const std::filesystem::path& start) override {
    auto* pending = new Pending;
    // Taken before posting: the main loop may answer and delete `pending` before post() returns.
    auto answer = pending->answer.get_future();
    main_loop::post([pending, start] {
      pending->dialog = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    nullptr, nullptr);
      if (pending->dialog == nullptr) {
        pending->answer.set_value(std::unexpected(std::string("the folder picker could not be created")));
        delete pending;
        return;
      }
      if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(pending->dialog), start.c_str());
      g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
    });
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<ipc::FolderPicker> make() { return std::make_shared<GtkFolderPicker>(); }

}  // namespace quorva::shell::gtk::folder_picker
