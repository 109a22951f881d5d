#pragma once
// The crash hook. Uncaught exceptions (std::terminate), the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGILL
// and SIGFPE, and `fatal` each append one four-line record to "crash.log" in the logs directory:
//
//   ----- panic @ unix=<seconds> version=0.1.0-alpha.1 target=x86_64-unknown-linux-gnu
//   location: <file>:<line>:<column>          ("unknown" for exceptions and signals)
//   message:  <message, line feeds as spaces>
//   -----
//
// The backtrace goes to standard error. The process then ends by the abort (or the signal) as before.

#include <source_location>
#include <string_view>

namespace quorva::diagnostics {

// Computes the crash file path from config::logs_dir() once, writes the start-up marker
// "panic hook installed" and installs the handlers in front of those installed before.
void install_panic_hook();

// An unrecoverable error: records it with the caller's source location and aborts.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace quorva::diagnostics
