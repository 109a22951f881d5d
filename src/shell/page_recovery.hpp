#pragma once
// What follows the end of the page's web process (a crash, the kernel's out-of-memory killer, a kill from
// outside): the window loads its page again at once, unless the page keeps ending, when the user is asked
// instead of the window reloading in a loop. The core's side of it: a pairing the page was showing is
// cancelled, since its dialog went with the page. Phones, downloads and the engine are not touched.

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace quorva::state {
struct AppState;
}

namespace quorva::shell::page_recovery {

enum class Next {
  reload,  // load the start page again now
  ask,     // show the native message: Reload or Quit
};

// Counts the page's ends over a steady clock. The third end within the window (a minute) is not reloaded by
// itself.
class PageEnds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{std::chrono::minutes(1)};

  explicit PageEnds(std::chrono::milliseconds window = kWindow) : window_(window) {}

  Next on_end(Clock::time_point now);
  // The user chose Reload after being asked: the ends before no longer count against the page.
  void forget();

 private:
  std::chrono::milliseconds window_;
  // The two ends before this one, the older first; none yet where empty.
  std::array<std::optional<Clock::time_point>, 2> earlier_;
};

// Cancels a pairing under way (as the command cancel_pairing does) on the state's run time, without waiting:
// the GTK main thread calls it and must not block.
void cancel_pairing_in_background(std::shared_ptr<state::AppState> state);

}  // namespace quorva::shell::page_recovery
