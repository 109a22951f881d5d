/*
 * Turns process signals into two callbacks, run from an asio wait that is armed again after each
 * delivery. An atomic flag separates the first signal from later ones. The handle given to the
 * caller keeps the watcher alive, and dropping it ends the waiting.
 */
#include "shell/exit_signals.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <string>

#include "diagnostics/log.hpp"

namespace quorva::shell {

namespace {
constexpr std::string_view kTarget = "quorva_desktop_lib::shell::exit_signals";
}

class ExitSignals : public std::enable_shared_from_this<ExitSignals> {
 public:
  ExitSignals(boost::asio::any_io_executor executor, ExitSignalActions actions)
      : set_(executor, SIGTERM, SIGINT, SIGHUP), actions_(std::move(actions)) {}

  void wait() {
    // weak_from_this() is empty until a shared_ptr owns the object, so wait() cannot be called
    // from the constructor. A cancelled wait arrives with an error and is not armed again.
    set_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec, int signal) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->received(signal);
      self->wait();
    });
  }
  void cancel() {
    boost::system::error_code ignored;
    set_.cancel(ignored);
  }

 private:
  void received(int signal) {
    // exchange returns the old value: SIGTERM then SIGINT reads false, then true, so the first
    // calls quit and the second end_now.
    if (quitting_.exchange(true)) {
      diagnostics::log::warn(kTarget, "second exit signal; ending at once", {{"signal", signal_name(signal)}});
      if (actions_.end_now) actions_.end_now(signal);
      return;
    }
    diagnostics::log::info(kTarget, "quitting on " + std::string(signal_name(signal)));
    if (actions_.quit) actions_.quit(signal_name(signal));
  }

  boost::asio::signal_set set_;
  ExitSignalActions actions_;
  std::atomic<bool> quitting_{false};
};

namespace {
// Cancels the pending wait when the last holder lets go (the waiting handler holds only a weak reference).
struct Holder {
  explicit Holder(std::shared_ptr<ExitSignals> s) : signals(std::move(s)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { signals->cancel(); }
  std::shared_ptr<ExitSignals> signals;
};
}  // namespace

std::shared_ptr<ExitSignals> watch_exit_signals(boost::asio::any_io_executor executor, ExitSignalActions actions) {
  auto signals = std::make_shared<ExitSignals>(std::move(executor), std::move(actions));
  signals->wait();
  auto holder = std::make_shared<Holder>(signals);
  // The aliasing constructor points at the watcher but counts references on the Holder, so the
  // last copy dropped runs ~Holder.
  return std::shared_ptr<ExitSignals>(holder, holder->signals.get());
}

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace quorva::shell
