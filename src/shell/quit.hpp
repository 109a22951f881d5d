#pragma once
// Leaving the application: the quit sequence, what closing the main window does, and the tray and
// second-start handlers. The GTK layer calls these from its callbacks on the main thread and implements
// ShellControl; everything that decides lives here so it is tested without a display.

#include <chrono>
#include <memory>
#include <string_view>

#include "downloads/queue.hpp"
#include "ipc/shell_actions.hpp"
#include "llm/engine/status.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::state {
struct AppState;
}

namespace quorva::image {
struct ImageContext;
}

namespace quorva::runtime {
class IoRuntime;
}

namespace quorva::shell {

// What the core asks of the running shell besides the application handle.
class ShellControl {
 public:
  virtual ~ShellControl() = default;

  // Blocks until every line logged so far is in the log file (the log guard's flush).
  virtual void flush_log() = 0;

  // Ends the process with `code`. The production shell calls exit_now(code): returning through main while
  // workers and tasks still run would destroy state under them. A test double records the call and returns.
  virtual void request_exit(int code) = 0;

  // True while a tray icon is shown, so a hidden window can be brought back.
  virtual bool has_tray() const = 0;

  // False from the end of the page's web process until its page has loaded again: nothing on the window
  // can answer the page's questions (confirm:quit) meanwhile.
  virtual bool page_up() const = 0;
};

// Flushes the C streams and ends the process at once with `code`, skipping destructors and exit handlers.
[[noreturn]] void exit_now(int code);

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayShow = "tray:show";
inline constexpr std::string_view kTrayPairAnotherDevice = "tray:pair_another_device";
inline constexpr std::string_view kTrayQuit = "tray:quit";

// The queued downloads' part of quitting: the queue and the run time its runs are on (none: nothing to do).
struct QuitDownloads {
  downloads::queue::QueueHandle queue;
  runtime::IoRuntime* runtime = nullptr;
  // A download stuck in a write must not hold the quit: its last checkpoint then stands.
  std::chrono::milliseconds limit{std::chrono::seconds(5)};

  static QuitDownloads of(const state::AppState& state);
};

// Pauses the running queued download at its synced count and waits, at most `limit`, until the state file
// holds it; no further queued download starts. Blocking: never on a worker of the run time.
void pause_downloads_blocking(const QuitDownloads& downloads);

// Pauses the running download (pause_downloads_blocking), kills and reaps the llama-server child, then tears
// the resident image server down, then flushes the log and asks the shell to exit with 0, strictly in that
// order. A missing server is not an error and a failed kill is not reported. Blocking: main thread only.
void run_quit_sequence(const QuitDownloads& downloads, const llm::engine::status::ServerChildSlot& llama_server_child,
                       image::ImageContext& image, ShellControl& control);

// The shell's part of the commands: confirmed_quit runs run_quit_sequence with the state's server slot.
ipc::ShellActions command_actions(std::shared_ptr<state::AppState> state, std::shared_ptr<ShellControl> control);

enum class CloseAction {
  close,  // not the main window: let the shell close it as usual
  hide,   // prevent the close and hide the window; the tray brings it back
  quit,   // prevent the close and run the quit sequence
};

// A close request of the window `label`. Hiding needs a tray to come back from, so without one the close
// quits, and quitting always stops both model servers.
CloseAction decide_close(std::string_view label, bool minimize_to_tray, bool tray_present);

// The window-event hook for a close request: decides, hides or quits, and answers whether the shell must
// prevent the close.
bool on_close_requested(std::string_view label, state::AppState& state, runtime::AppHandle& app,
                        ShellControl& control);

// A tray menu item was activated. Unknown ids do nothing. Quit asks the page first when confirm-on-quit is
// on and the page is up; with the page down nobody could answer, so it quits at once.
void on_tray_menu(std::string_view item_id, state::AppState& state, runtime::AppHandle& app, ShellControl& control);

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayIconClick {
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  bool double_click = false;
};

// A click on the tray icon: only the release of a single left click brings the window forward.
void on_tray_icon_click(const TrayIconClick& click, runtime::AppHandle& app);

// The program was started again while running: its arguments are ignored, the window comes forward.
void on_second_start(runtime::AppHandle& app);

}  // namespace quorva::shell
