#pragma once
// The resident image server (sd-server): its shutdown on the quit path. Starting and warming come with the
// image runner.

namespace quorva::image::runner::server_supervisor {

// Quit path: takes the resident server's slot (blocking this thread), starts killing a recorded server
// without waiting for it, clears the warm flag, empties the slot and wakes every task waiting for a warm-up.
// Only for threads outside the async run time (the main thread).
void teardown_blocking();

}  // namespace quorva::image::runner::server_supervisor
