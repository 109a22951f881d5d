/*
 * Turns close requests, tray events and a second start into window calls or the end of the
 * process. The quit command, the main window's close and the tray's quit item all reach
 * run_quit_sequence, which blocks its caller while it stops downloads and model servers and then
 * ends through ShellControl. The handlers keep nothing between events: settings and tray presence
 * are read anew each time, so a changed setting counts from the next event on.
 */
#include "shell/quit.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <future>

#include "diagnostics/log.hpp"
#include "image/runner/server_supervisor.hpp"
#include "runtime/io_runtime.hpp"
#include "shell/events.hpp"
#include "state/app_state.hpp"

namespace quorva::shell {

void exit_now(int code) {
  // _exit does not write out stdio buffers, so without this flush buffered output would be lost.
  std::fflush(nullptr);
  ::_exit(code);
}

QuitDownloads QuitDownloads::of(const state::AppState& state) {
  return QuitDownloads{.queue = state.download_queue, .runtime = state.runtime};
}

void pause_downloads_blocking(const QuitDownloads& downloads) {
  // Waiting here on a worker would block a thread the pause itself may need, so a call from one
  // returns without pausing.
  if (!downloads.queue || downloads.runtime == nullptr || runtime::on_io_worker()) return;
  // This future does not block in its destructor as one from std::async would, so the function can
  // return after a timeout.
  auto paused = boost::asio::co_spawn(downloads.runtime->executor(),
                                      ::quorva::downloads::queue::pause_for_exit(downloads.queue),
                                      boost::asio::use_future);
  if (paused.wait_for(downloads.limit) != std::future_status::ready)
    diagnostics::log::warn("quorva_desktop_lib::shell::quit",
                           "the running download did not stop in time; its last checkpoint stands");
}

void run_quit_sequence(const QuitDownloads& downloads, const llm::engine::status::ServerChildSlot& llama_server_child,
                       image::ImageContext& image, ShellControl& control) {
  pause_downloads_blocking(downloads);
  llm::engine::status::kill_server_child_blocking(llama_server_child);
  image::runner::server_supervisor::teardown_blocking(image);
  // Flushed after the teardowns so that their log lines are kept, and before the exit request,
  // from which the production shell does not come back.
  control.flush_log();
  control.request_exit(0);
}

ipc::ShellActions command_actions(std::shared_ptr<state::AppState> state, std::shared_ptr<ShellControl> control) {
  // The closure shares ownership of both objects, and the downloads are looked up at the quit, not
  // when the actions are built.
  return ipc::ShellActions{.quit = [state = std::move(state), control = std::move(control)] {
    run_quit_sequence(QuitDownloads::of(*state), state->llama_server_child, *state->image_context, *control);
  }};
}

CloseAction decide_close(std::string_view label, bool minimize_to_tray, bool tray_present) {
  if (label != kMainWindow) return CloseAction::close;
  // For "main" with minimize_to_tray on, a present tray gives hide and a missing one gives quit.
  if (minimize_to_tray && tray_present) return CloseAction::hide;
  return CloseAction::quit;
}

bool on_close_requested(std::string_view label, state::AppState& state, runtime::AppHandle& app,
                        ShellControl& control) {
  switch (decide_close(label, state.minimize_to_tray->load(), control.has_tray())) {
    case CloseAction::close:
      return false;
    case CloseAction::hide:
      app.hide_main_window();
      return true;
    case CloseAction::quit:
      run_quit_sequence(QuitDownloads::of(state), state.llama_server_child, *state.image_context, control);
      return true;
  }
  return false;
}

void on_tray_menu(std::string_view item_id, state::AppState& state, runtime::AppHandle& app, ShellControl& control) {
  if (item_id == kTrayShow) {
    app.show_main_window();
  } else if (item_id == kTrayPairAnotherDevice) {
    app.show_main_window();
    (void)app.emit(events::kTrayPairAnotherDevice, "null");
  } else if (item_id == kTrayQuit) {
    if (state.confirm_on_quit->load() && control.page_up()) {
      // The page asks the question; a hidden window would leave it unseen.
      app.show_main_window();
      (void)app.emit(events::kConfirmQuit, "null");
    } else {
      run_quit_sequence(QuitDownloads::of(state), state.llama_server_child, *state.image_context, control);
    }
  }
}

void on_tray_icon_click(const TrayIconClick& click, runtime::AppHandle& app) {
  if (click.button == MouseButton::left && click.state == ButtonState::up && !click.double_click)
    app.show_main_window();
}

void on_second_start(runtime::AppHandle& app) {
  app.show_main_window();
}

}  // namespace quorva::shell
