#pragma once
// Loopback ports for the tests' servers and stand-ins.

#include <cstdint>
#include <optional>

namespace quorva::testing {

// A loopback port that is free now and stays this process's own: it lies below the kernel's range of
// ephemeral ports, so no connection anywhere on the machine is given it as its local port in the meantime,
// and a lock file under the temporary folder keeps every other test process (and later calls here) from
// choosing it while this process lives. A port taken from bind(0) and closed has neither guarantee: under
// load another test's connection can be handed the same number before the stand-in listens on it.
std::optional<std::uint16_t> reserve_port();

}  // namespace quorva::testing
