#pragma once
// Logging with fields gathered at run time, where log.hpp's helpers take a list written out at the call.

#include <span>
#include <string_view>

#include "diagnostics/log.hpp"

namespace quorva::diagnostics::log {

void emit_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

}  // namespace quorva::diagnostics::log
