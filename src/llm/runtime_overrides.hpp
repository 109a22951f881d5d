#pragma once
// The settings own the record; the language-model side uses it under its own name.

#include "config/runtime_overrides.hpp"

namespace quorva::llm {

using RuntimeOverrides = config::RuntimeOverrides;

}  // namespace quorva::llm
