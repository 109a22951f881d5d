#include "network/bridge/handlers/flux_companions/install_registry.hpp"

#include <cstdlib>
#include <span>
#include <utility>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"

namespace quorva::network::bridge::handlers::flux_companions::install_registry {

Registry& REG() {
  static Registry registry;
  return registry;
}

std::string new_install_id() {
  auto bytes = crypto::random::bytes<16>();
  // OpenSSL's generator does not fail once seeded; should it, a second draw, never a predictable id.
  if (!bytes) bytes = crypto::random::bytes<16>();
  if (!bytes) std::abort();
  return crypto::hex::encode(std::span<const std::uint8_t>(*bytes));
}

CancelFlag register_install(std::string install_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto& reg = REG();
  std::lock_guard lock(reg.mutex);
  reg.flags.insert_or_assign(std::move(install_id), flag);
  return flag;
}

bool cancel_install(std::string_view install_id) {
  auto& reg = REG();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.flags.find(install_id);
  if (it == reg.flags.end()) return false;
  it->second->store(true);
  return true;
}

void unregister_install(std::string_view install_id) {
  auto& reg = REG();
  std::lock_guard lock(reg.mutex);
  if (const auto it = reg.flags.find(install_id); it != reg.flags.end()) reg.flags.erase(it);
}

}  // namespace quorva::network::bridge::handlers::flux_companions::install_registry
