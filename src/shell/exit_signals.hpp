#pragma once
// The signals that ask a desktop program to end (SIGTERM from a logout, SIGINT, SIGHUP) taken on the run
// time through an asio signal_set, so no handler of ours runs in signal context. The first one logs
// "quitting on SIGTERM" (its name) and hands `quit` to whoever runs the quit sequence; any later one ends
// the process at once with 128 + its number.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace quorva::shell {

struct ExitSignalActions {
  // Called once, on a worker of the run time, with the signal's name ("SIGTERM"); it must not block.
  std::function<void(std::string_view signal)> quit;
  // A second signal: the quit is not getting anywhere. Called on a worker with the signal's number.
  std::function<void(int signal)> end_now;
};

class ExitSignals;

// Takes the three signals until the returned handle is dropped.
std::shared_ptr<ExitSignals> watch_exit_signals(boost::asio::any_io_executor executor, ExitSignalActions actions);

// "SIGTERM", "SIGINT", "SIGHUP"; "signal" for any other.
std::string_view signal_name(int signal);

}  // namespace quorva::shell
