#include "ipc/commands/images/listing.hpp"

#include "image/asset_path.hpp"
#include "image/catalog.hpp"
#include "image/lora_meta.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/common.hpp"
#include "llm/backend.hpp"
#include "operations/image_settings.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::listing {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vram = image::vram_budget;

template <class T>
asio::awaitable<T> read_copy(const runtime::SharedRw<T>& cell) {
  auto guard = co_await cell->read();
  co_return *guard;
}

asio::awaitable<Outcome> list_models(std::shared_ptr<state::AppState> s) {
  const auto context = s->image_settings_context();
  const auto models = co_await operations::image_settings::list_image_models(context);
  co_return list_json(models);
}

asio::awaitable<Outcome> list_loras(std::shared_ptr<state::AppState> s) {
  const auto context = s->image_settings_context();
  const auto loras = co_await operations::image_settings::list_image_loras(context);
  co_return list_json(loras);
}

asio::awaitable<Outcome> lora_sidecar(std::shared_ptr<state::AppState> s, std::string lora_id) {
  if (!valid_id(lora_id)) co_return std::unexpected(IpcError::Kind::invalid_input);
  const auto settings = co_await settings_snapshot(*s);
  co_return co_await runtime::blocking([&]() -> Outcome {
    const auto path = image::asset_path::resolve_lora_path(settings.download_paths, lora_id);
    if (!path) return std::unexpected(IpcError::Kind::invalid_input);
    const auto sidecar = image::lora_meta::read_lora_sidecar_at(*path);
    if (!sidecar) return std::string("null");
    return storage::json::to_compact(*sidecar);
  });
}

asio::awaitable<Outcome> curated_models(quorva::civitai::Endpoints catalog) {
  co_return list_json(operations::image_settings::list_curated_image_models(catalog));
}

asio::awaitable<std::optional<std::string>> active_llm_name(state::AppState& s) {
  const auto active = co_await read_copy(s.active_llm_model_id);
  auto backend = co_await s.llm_backend->read();
  if (!*backend || !active) co_return std::nullopt;
  // The read lock stays held over the listing, so the backend cannot be replaced under it.
  auto models = co_await (*backend)->list_models();
  if (!models) co_return std::nullopt;
  for (const auto& m : *models)
    if (m.id == *active) co_return m.name;
  co_return std::nullopt;
}

asio::awaitable<Outcome> models_fit(llm::Endpoints tools, std::shared_ptr<state::AppState> s) {
  const auto settings = co_await settings_snapshot(*s);
  const auto models = co_await runtime::blocking([&] { return image::catalog::list_image_models(settings); });
  // One GPU query for the whole report.
  const auto machine = co_await vram::probe_machine_async(tools, settings.vram_auto_swap_mode);
  std::optional<fs::path> running;
  if (auto path = co_await read_copy(s->running_model_path)) running = fs::path(*path);
  ImageModelsFitReport report;
  report.total_vram_mib = machine.total_vram_mib;
  report.gpu_active = machine.total_vram_mib.has_value();
  report.active_llm_footprint_mib = co_await runtime::blocking([&] {
    return running ? vram::estimate_resident_llm_footprint_mib(running, vram::running_ctx(settings, *running)) : 0;
  });
  report.active_llm_name = co_await active_llm_name(*s);
  report.models = co_await runtime::blocking([&] {
    std::vector<ImageModelFitEntry> entries;
    for (const auto& m : models)
      entries.push_back({m.id, vram::image_model_fit(settings.download_paths, m.id, m.kind, m.size_bytes,
                                                     report.active_llm_footprint_mib, machine)});
    return entries;
  });
  co_return report.to_json();
}

}  // namespace

std::string ImageModelsFitReport::to_json() const {
  storage::json::Writer w;
  w.begin_object().key("models").begin_array();
  for (const auto& entry : models) {
    storage::json::Writer id;
    id.string(entry.id);
    // The fit's own object, opened up so "id" comes first in it.
    const std::string fit = storage::json::to_compact(entry.fit);
    w.raw("{\"id\":" + id.take() + "," + fit.substr(1));
  }
  w.end_array();
  w.key("total_vram_mib").integer_or_null(total_vram_mib);
  w.key("active_llm_footprint_mib").unsigned_integer(active_llm_footprint_mib);
  if (active_llm_name) w.key("active_llm_name").string(*active_llm_name);
  w.key("gpu_active").boolean(gpu_active);
  w.end_object();
  return w.take();
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const State state;
  auto fit = [tools = services.llm_endpoints](std::shared_ptr<state::AppState> s) { return models_fit(tools, s); };
  list.task(23, "list_image_models", list_models, state);
  list.task(24, "list_image_models_fit", fit, state);
  list.task(25, "list_image_loras", list_loras, state);
  list.task(26, "get_lora_sidecar", lora_sidecar, state, text("loraId"));
  list.task(30, "list_curated_image_models",
            [catalog = services.civitai_endpoints] { return curated_models(catalog); });
}

}  // namespace quorva::ipc::commands::images::listing
