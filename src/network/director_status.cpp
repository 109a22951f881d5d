#include "network/director_status.hpp"

#include <exception>
#include <mutex>

#include "diagnostics/log.hpp"

namespace quorva::network::director_status {
namespace {

// The push is part of the engine's active-model broadcast; its log line keeps the engine's target.
constexpr std::string_view kTarget = "quorva_desktop_lib::llm::engine";

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
Hook& installed_hook() {
  static Hook hook;
  return hook;
}

}  // namespace

void set_hook(Hook hook) {
  std::lock_guard lock(hook_mutex());
  installed_hook() = std::move(hook);
}

boost::asio::awaitable<void> broadcast(BridgeRuntimeContext context) {
  Hook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = installed_hook();
  }
  if (!hook) co_return;
  try {
    co_await hook(std::move(context));
  } catch (const std::exception& e) {
    log::warn(kTarget, "director status broadcast failed", {{"error", e.what()}});
  }
}

}  // namespace quorva::network::director_status
