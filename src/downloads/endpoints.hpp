#pragma once
// Where downloads may go and how patient they are: production values by default, replaced by tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorva::downloads {

struct Endpoints {
  std::chrono::milliseconds connect_timeout{8'000};
  // A transfer slower than this for this long has stalled and fails; there is no limit on the total time.
  std::uint32_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  // Plain http to a loopback address (test servers); production sources are https only.
  bool allow_loopback_http = false;
  // Trust these certificates instead of the system store.
  std::optional<std::filesystem::path> ca_file;
};

}  // namespace quorva::downloads
