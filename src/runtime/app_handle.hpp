#pragma once
// What code outside a command needs of the desktop shell: emit events to the page and reach the window
// "main". The shell implements it; tests use a recording fake.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/set_once.hpp"

namespace quorva::runtime {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Queues `event` with its JSON payload (already written as text) for every listener of the page. Callable
  // from any thread; never waits on the main thread. An error means the event was not queued.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // The window "main": show and focus it (for example from the tray), or hide it.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
};

// Where the shell's handle is stored once its set-up ran; empty until then.
using AppHandleCell = std::shared_ptr<SetOnce<std::shared_ptr<AppHandle>>>;

}  // namespace quorva::runtime
