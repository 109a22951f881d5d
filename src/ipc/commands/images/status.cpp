#include "ipc/commands/images/status.hpp"

#include "image/state/capabilities.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::status {
namespace {
namespace asio = boost::asio;
using image::state::ImageBackendCapabilities;

asio::awaitable<ImageBackendCapabilities> capabilities(runtime::IoRuntime* background, state::AppState& s) {
  std::optional<std::string> active;
  {
    auto guard = co_await s.active_image_model_id->read();
    active = *guard;
  }
  const auto settings = co_await settings_snapshot(s);
  const auto image = s.image_context;
  // The weight installs this query may start come from the hub: none while the hub switch is off.
  auto* kick_on = settings.hf_api_enabled ? background : nullptr;
  co_return co_await runtime::blocking([&] {
    return image::state::capabilities_for_active_model(image, settings.download_paths, active, kick_on);
  });
}

}  // namespace

std::string backend_status_json(const ImageBackendCapabilities& c) {
  storage::json::Writer w;
  w.begin_object().key("engine_available").boolean(c.engine_available).key("supported_model_kinds").begin_array();
  for (const auto kind : c.model_kinds) image::format::write(w, kind);
  w.end_array().key("supports_lora").boolean(c.supports_lora).end_object();
  return w.take();
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  runtime::IoRuntime* background = services.background_runtime;
  auto backend_status = [background](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    const auto c = co_await capabilities(background, *s);
    co_return backend_status_json(c);
  };
  auto backend_capabilities = [background](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    const auto c = co_await capabilities(background, *s);
    co_return storage::json::to_compact(c);
  };
  list.task(27, "image_backend_status", backend_status, State{});
  list.task(28, "image_backend_capabilities", backend_capabilities, State{});
}

}  // namespace quorva::ipc::commands::images::status
