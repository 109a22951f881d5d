#pragma once
// What command bodies ask of the running desktop shell. The shell fills the record in when it builds the
// command table; the application layer never sees the shell's own types.

#include <functional>

namespace quorva::ipc {

struct ShellActions {
  // The quit sequence (model servers stopped, log flushed, exit requested), run before confirmed_quit
  // answers. Blocking: called on the main thread. Empty: nothing happens.
  std::function<void()> quit;
};

}  // namespace quorva::ipc
