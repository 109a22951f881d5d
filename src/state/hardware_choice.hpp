#pragma once
// The user's hardware choice for the backend: "auto" or "embedded".

#include <cstdint>
#include <string_view>

#include "storage/json.hpp"

namespace quorva::state {

enum class HardwareChoice : std::uint8_t { auto_ = 0, embedded = 1 };

std::string_view to_string(HardwareChoice choice);
// Exactly "auto" or "embedded" (or {"auto": null}); anything else is an unknown-variant or invalid-type error.
storage::json::Result<HardwareChoice> read_hardware_choice(const storage::json::Reader& rd,
                                                           const storage::json::Node& node);

}  // namespace quorva::state
