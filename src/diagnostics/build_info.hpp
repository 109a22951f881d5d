#pragma once
// Build facts written into crash records, start-up markers and the diagnostic dump.

#include <string_view>

namespace quorva::diagnostics {

inline constexpr std::string_view kVersion = QUORVA_VERSION;
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

}  // namespace quorva::diagnostics
