/*
 * Looks up limits by reference, valid while the context's record or the static default lives.
 */
#include "network/bridge_runtime_context.hpp"

namespace quorva::network {

const Endpoints& endpoints_of(const BridgeRuntimeContext& context) {
  static const Endpoints defaults{};
  return context.endpoints ? *context.endpoints : defaults;
}

}  // namespace quorva::network
