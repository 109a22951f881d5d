#pragma once
// Capabilities of the active model, derived once per model. Filled in by the bridge handlers.

#include <string>

namespace quorva::network {

struct CachedModelCaps {
  std::string model_id;
};

}  // namespace quorva::network
