#include "ipc/commands/images/activation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "image/catalog.hpp"
#include "image/runner.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/common.hpp"
#include "ipc/commands/images/warm.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::activation {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::ImageLoraBinding;
using image::ImageBackendError;

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

asio::awaitable<std::optional<std::string>> running_path(state::AppState& s) {
  auto guard = co_await s.running_model_path->read();
  co_return *guard;
}

// The budget verdict only picks a warning: the user chose this model and the activation goes on.
void log_budget_verdict(const std::optional<ImageBackendError>& verdict) {
  if (!verdict) return;
  switch (verdict->kind()) {
    case ImageBackendError::Kind::ImageWarmOomLlmTooLarge:
      log::warn(kTarget,
                "activate over VRAM budget \xE2\x80\x94 proceeding anyway (advisory warning, user-accepted risk)",
                {{"target", kShortTarget}, {"reason", "image_warm_oom_llm_too_large"}});
      return;
    case ImageBackendError::Kind::ImageWarmOomHostRam:
      log::warn(kTarget,
                "activate over host-RAM budget \xE2\x80\x94 proceeding anyway (advisory warning, user-accepted risk)",
                {{"target", kShortTarget}, {"reason", "image_warm_oom_host_ram"}});
      return;
    default: return;
  }
}

asio::awaitable<Outcome> set_active_image_model(CommandServices services, std::shared_ptr<runtime::AppHandle> app,
                                                std::shared_ptr<state::AppState> s,
                                                std::optional<std::string> model_id) {
  // Read before the settings change: a clear saved after this one tears down after this reading.
  const std::uint64_t epoch = image::runner::server_supervisor::ACTIVATION_EPOCH().load();
  const auto before = co_await settings_snapshot(*s);
  if (model_id) {
    const bool installed = co_await runtime::blocking([&] {
      for (const auto& m : image::catalog::list_image_models(before))
        if (m.id == *model_id) return true;
      return false;
    });
    if (!installed) co_return std::unexpected(IpcError::Kind::invalid_input);
    const auto llm_text = co_await running_path(*s);
    const auto llm_path = as_path(llm_text);
    const auto verdict = co_await runtime::blocking(
        [&] { return image::runner::preflight_active_oom(before, *model_id, llm_path, services.llm_endpoints); });
    log_budget_verdict(verdict);
  }
  // The LoRA listing reads sidecars: done on the blocking pool, and redone under the lock only when the
  // bindings moved meanwhile.
  const auto pruned_before = co_await runtime::blocking(
      [&] { return image::catalog::prune_active_loras_for_model(before, before.active_loras, model_id); });
  bool loras_changed = false;
  std::vector<ImageLoraBinding> stored;
  std::function<void(config::DesktopSettings&)> change = [&](config::DesktopSettings& live) {
    live.active_image_model_id = model_id;
    auto next = live.active_loras == before.active_loras
                    ? pruned_before
                    : image::catalog::prune_active_loras_for_model(live, live.active_loras, model_id);
    loras_changed = next != live.active_loras;
    live.active_loras = next;
    stored = std::move(next);
  };
  auto saved = co_await state::update_settings(*s, std::move(change));
  if (!saved) {
    log::warn(kTarget, "active image model not saved", {{"target", kShortTarget}, {"error", saved.error().text()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  {
    auto cell = co_await s->active_image_model_id->write();
    *cell = model_id;
  }
  log::info(kTarget, "active image model updated", {{"target", kShortTarget}});

  const auto llm_now = co_await running_path(*s);
  warm::WarmTask task{app, model_id, s->peer_broadcast, as_path(llm_now), {*saved, services.llm_endpoints},
                      kTarget, kShortTarget, epoch};
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, warm::run_warm_up(std::move(task)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kTarget, "image warm-up failed", {{"error", std::string(ex.what())}});
    }
  });

  nlohmann::json changed = nlohmann::json::object();
  changed["type"] = "active_image_model_changed";
  changed["model_id"] = model_id ? nlohmann::json(*model_id) : nlohmann::json(nullptr);
  broadcast(*s, std::move(changed));
  if (loras_changed) {
    nlohmann::json loras = nlohmann::json::object();
    loras["type"] = "active_loras_changed";
    loras["loras"] = bindings_json(stored);
    broadcast(*s, std::move(loras));
  }
  co_return "null";
}

asio::awaitable<Outcome> set_active_loras(runtime::IoRuntime* background, std::shared_ptr<state::AppState> s,
                                          std::vector<ImageLoraBinding> given) {
  const auto settings = co_await settings_snapshot(*s);
  const auto cleaned = co_await runtime::blocking(
      [&] { return image::catalog::validate_active_loras(settings, given, background); });
  std::function<void(config::DesktopSettings&)> change = [&cleaned](config::DesktopSettings& live) {
    live.active_loras = cleaned;
  };
  auto saved = co_await state::update_settings(*s, std::move(change));
  if (!saved) {
    log::warn(kTarget, "active loras not saved", {{"target", kShortTarget}, {"error", saved.error().text()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  log::info(kTarget, "active loras updated", {{"target", kShortTarget}, {"count", cleaned.size()}});
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "active_loras_changed";
  message["loras"] = bindings_json(cleaned);
  broadcast(*s, std::move(message));
  co_return list_json(cleaned);
}

}  // namespace

nlohmann::json bindings_json(const std::vector<ImageLoraBinding>& loras) {
  return storage::json::to_value(list_json(loras));
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  auto activate = [services](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s,
                             std::optional<std::string> id) {
    return set_active_image_model(services, std::move(a), std::move(s), std::move(id));
  };
  list.task(42, "set_active_image_model", activate, App{}, State{}, opt_text("modelId"));
  auto loras = [background = services.background_runtime](std::shared_ptr<state::AppState> s,
                                                          std::vector<ImageLoraBinding> given) {
    return set_active_loras(background, std::move(s), std::move(given));
  };
  list.task(43, "set_active_loras", loras, State{},
            records<ImageLoraBinding>("loras", "ImageLoraBinding[]"));
}

}  // namespace quorva::ipc::commands::images::activation
