#include "ipc/commands/models.hpp"

#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/models/dirs.hpp"
#include "ipc/commands/models/late_mmproj.hpp"
#include "ipc/commands/models/lifecycle.hpp"
#include "ipc/commands/models/overrides.hpp"
#include "llm/backend.hpp"
#include "llm/engine.hpp"
#include "llm/events.hpp"
#include "llm/server/scan.hpp"
#include "operations/models/activation.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::models {

std::string models_json(const std::vector<llm::ModelInfo>& models) {
  storage::json::Writer w;
  w.begin_array();
  for (const auto& m : models) m.write(w);
  w.end_array();
  return w.take();
}

boost::asio::awaitable<void> emit_model_list(std::shared_ptr<runtime::AppHandle> app,
                                             std::shared_ptr<state::AppState> state) {
  std::optional<std::string> active;
  {
    auto id = co_await state->active_llm_model_id->read();
    active = *id;
  }
  std::vector<std::filesystem::path> dirs;
  {
    auto settings = co_await state->settings->read();
    dirs = settings->model_dirs;
  }
  auto models = co_await runtime::blocking([&] { return llm::server::scan::scan_models_dirs(dirs, active); });
  llm::engine::wake_watcher(state->engine_watcher_wake);
  emit(app, llm::events::kModelListChanged, models_json(models));
}

boost::asio::awaitable<std::vector<llm::ModelInfo>> list_models(state::AppState& state) {
  const auto context = state.models_context();
  auto listed = co_await operations::models::list_models(context);
  if (listed.active)
    for (auto& m : listed.models) m.active = m.id == *listed.active;
  co_return std::move(listed.models);
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;

  dirs::add_commands(list, services);
  list.task(22, "list_models", [](std::shared_ptr<state::AppState> s) -> boost::asio::awaitable<Outcome> {
    co_return models_json(co_await list_models(*s));
  }, state);
  lifecycle::add_commands(list, services);
  list.task(54, "download_mmproj_for_installed",
            [hub = services.llm_endpoints](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s,
                                           std::string id) {
              return late_mmproj::download_mmproj_for_installed(std::move(a), std::move(s), std::move(id), hub);
            },
            app, state, text("modelId"));
  // The global sampling, launch and context-length commands (93-98) are the settings area's.
  overrides::add_commands(list, services);

  // The installed list, the active model and a model's projector.
  list.event(llm::events::kModelListChanged);
  list.event(llm::events::kActiveModelChanged);
  list.event(llm::events::kMmprojInstallStarted);
  list.event(llm::events::kMmprojInstallProgress);
  list.event(llm::events::kMmprojInstallDone);
  list.event(llm::events::kMmprojInstallFailed);
}

}  // namespace quorva::ipc::commands::models
