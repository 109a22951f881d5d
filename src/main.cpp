// Quorva Desktop entry point: a second start hands over to the running instance; otherwise the program runs
// with the production engine record (shell/gtk/program).
//
// There is no backtrace variable to set for a C++ program: the crash hook always writes what it can.
#include <malloc.h>

#include <string>

#include "diagnostics/crash.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/application.hpp"
#include "shell/gtk/program.hpp"

int main() {
  // glibc gives each thread that allocates an arena of its own, up to eight per core; the run time's
  // workers, the blocking pool and the transfer threads would each keep one with its freed memory. Two
  // arenas keep the idle footprint small; the allocations here are not contended enough to need more.
  mallopt(M_ARENA_MAX, 2);
  quorva::diagnostics::install_panic_hook();
  // A second start hands over to the running instance before it logs, records or boots anything.
  if (const auto status =
          quorva::shell::gtk::application::hand_off_to_running_instance(std::string(quorva::shell::app_config::kIdentifier)))
    return *status;
  return quorva::shell::gtk::program::run({});
}
