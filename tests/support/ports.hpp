#pragma once
// Loopback ports for the tests' servers and stand-ins.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorva::testing {

// A loopback port that is free now and stays this process's own: it lies below the kernel's range of
// ephemeral ports, so no connection anywhere on the machine is given it as its local port in the meantime,
// and a lock file in the user's own folder (port_lock_folder) keeps every other test process of the user (and
// later calls here) from choosing it while this process lives. A port taken from bind(0) and closed has
// neither guarantee: under load another test's connection can be handed the same number before the stand-in
// listens on it.
std::optional<std::uint16_t> reserve_port();

struct PortLockPlaces;
// The same with the lock files looked for in the given places.
std::optional<std::uint16_t> reserve_port(const PortLockPlaces& places);

// Where the lock files may go: the user's runtime folder, if any, and the temporary folder.
struct PortLockPlaces {
  std::optional<std::filesystem::path> runtime_dir;
  std::filesystem::path temp_dir;
  uid_t uid = 0;
};

// XDG_RUNTIME_DIR and the temporary folder as they were when the process started (a test's own home unsets
// XDG_RUNTIME_DIR, and every process of the user must still find the same folder), and the effective user.
PortLockPlaces port_lock_places();

// The lock files' folder: the first of <runtime_dir>/quorva-test-ports (when runtime_dir is a folder of the
// user's own, mode 0700), <temp_dir>/quorva-test-ports-<uid>, then -<uid>.1 to -<uid>.7 that is, or can be
// made, a real folder (no link) owned by the user with mode 0700. Another user can make any of these names
// first in a shared temporary folder; such a folder is passed over, and since every process of the user goes
// down the same list they all meet in the same one. None when no candidate will do.
std::optional<std::filesystem::path> port_lock_folder(const PortLockPlaces& places);

}  // namespace quorva::testing
