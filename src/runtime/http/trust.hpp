#pragma once
// The certificates every call trusts when its Options name none. Only the test build of the program sets it
// (its --ca-file), so a window test reaches a TLS stand-in through every subsystem's calls at once; the
// production program never does and keeps the system store.

#include <filesystem>
#include <optional>

namespace quorva::runtime::http {

// Set before the first call; none goes back to the system store.
void set_default_ca_file(std::optional<std::filesystem::path> pem);
std::optional<std::filesystem::path> default_ca_file();

}  // namespace quorva::runtime::http
