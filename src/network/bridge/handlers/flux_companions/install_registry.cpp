/*
 * Keeps the phones' installs in one process-wide registry, by forwarding to the shared registry
 * type with the phone door fixed for adding and cancelling.
 */
#include "network/bridge/handlers/flux_companions/install_registry.hpp"

#include <utility>

namespace quorva::network::bridge::handlers::flux_companions::install_registry {

using operations::flux_companions::Door;

operations::flux_companions::InstallRegistry& REG() {
  // A function-local static, so concurrent first calls still build just one registry.
  static operations::flux_companions::InstallRegistry registry;
  return registry;
}

std::string new_install_id() { return operations::flux_companions::new_install_id(); }

CancelFlag register_install(std::string install_id) { return REG().add(std::move(install_id), Door::phone); }

bool cancel_install(std::string_view install_id) { return REG().cancel(install_id, Door::phone); }

void unregister_install(std::string_view install_id) { REG().remove(install_id); }

}  // namespace quorva::network::bridge::handlers::flux_companions::install_registry
