#pragma once
// A connection left lingering on a loopback port, as an earlier test's finished connection leaves one.

#include <cstdint>

namespace quorva::testing {

// Leaves a connection lingering in TIME_WAIT on 127.0.0.1:`port`: its listening side closed first. Such a
// connection blocks a bind of the port without SO_REUSEADDR, on 127.0.0.1 and on the wildcard address, for
// a minute; a reserved port (support/ports.hpp) may carry one, so a listener a test opens on one binds as
// the program's listeners do, with SO_REUSEADDR. Returns once the kernel lists the connection in TIME_WAIT;
// false when it could not be made.
bool leave_lingering_connection(std::uint16_t port);

}  // namespace quorva::testing
