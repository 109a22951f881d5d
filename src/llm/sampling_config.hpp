#pragma once
// The settings own the record; the language-model side uses it under its own name.

#include "config/sampling_config.hpp"

namespace quorva::llm {

using SamplingConfig = config::SamplingConfig;

}  // namespace quorva::llm
