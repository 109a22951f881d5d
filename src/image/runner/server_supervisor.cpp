#include "image/runner/server_supervisor.hpp"

namespace quorva::image::runner::server_supervisor {

// Nothing starts a resident server yet, so the slot is always empty and there is nothing to tear down.
void teardown_blocking() {}

}  // namespace quorva::image::runner::server_supervisor
