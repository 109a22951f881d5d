#include "ipc/commands/models/late_mmproj.hpp"

#include <variant>

#include "diagnostics/log.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/models.hpp"
#include "ipc/commands/models/finalize.hpp"
#include "ipc/commands/models/install.hpp"
#include "ipc/commands/models/mmproj_events.hpp"
#include "llm/events.hpp"
#include "llm/hf.hpp"
#include "llm/server/download.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::models::late_mmproj {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hub = llm::server::download;
namespace sc = llm::server::sidecar;
namespace mm = mmproj_events;
using install::kTarget;

namespace {

constexpr std::size_t kMaxIdBytes = 512;

// The model file's name when it is valid text, else "model.gguf".
std::string file_name_of(const fs::path& model_path) {
  std::string name = model_path.filename().string();
  if (name.empty() || !storage::json::is_valid_utf8(name)) return "model.gguf";
  return name;
}

}  // namespace

asio::awaitable<Outcome> download_mmproj_for_installed(std::shared_ptr<runtime::AppHandle> app,
                                                       std::shared_ptr<state::AppState> s, std::string model_id,
                                                       llm::Endpoints hub_endpoints) {
  if (!check_text(model_id, kMaxIdBytes)) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto failed = [&](std::string_view reason, IpcError::Kind kind) -> Outcome {
    emit(app, llm::events::kMmprojInstallFailed,
         mm::MmprojInstallFailedPayload{model_id, std::string(reason)}.to_json());
    return std::unexpected(kind);
  };

  const auto settings = co_await settings_snapshot(*s);
  const auto places = sc::ModelPlaces::of(settings);
  const auto model_path = co_await runtime::blocking([&] { return sc::resolve_model_path(places, model_id); });
  if (!model_path) co_return failed("model_not_found", IpcError::Kind::invalid_input);
  const auto sidecar = co_await runtime::blocking([&] { return sc::read_sidecar(*model_path); });
  if (!sidecar) co_return failed("sidecar_missing", IpcError::Kind::invalid_input);
  if (sidecar->mmproj_path) {
    emit(app, llm::events::kMmprojInstallDone,
         mm::MmprojInstallSimplePayload{model_id, std::nullopt}.to_json());
    co_return "null";
  }
  // The repository goes into a hub address: only a well-formed id is asked for.
  if (!sidecar->repo || !llm::hf::is_valid_repo_id(*sidecar->repo))
    co_return failed("repo_unknown", IpcError::Kind::invalid_input);

  const std::string model_ref = *sidecar->repo + ":" + file_name_of(*model_path);
  const auto id_len = model_id.size();
  log::info(kTarget, "mmproj late-install starting", {{"id_len", id_len}});
  emit(app, llm::events::kMmprojInstallStarted,
       mm::MmprojInstallSimplePayload{model_id, std::nullopt}.to_json());

  const auto context = hub::HubContext::of(settings, std::move(hub_endpoints));
  auto looked = co_await hub::lookup_mmproj(model_ref, context);
  auto* found = std::get_if<hub::MmprojLookup>(&looked);
  if (!found) {
    log::warn(kTarget, "mmproj late-install: no sibling found / download failed", {{"id_len", id_len}});
    co_return failed("not_available", IpcError::Kind::io_error);
  }

  // The fetch, the record and the restart under the projector lock: an overlapping call or a finalisation of
  // the same model never races on its projector or its sidecar.
  auto projector_lock = co_await sc::mmproj_lifecycle_lock::LOCK().lock();
  hub::MmprojStarted started = [] {};
  hub::MmprojProgress progress = mm::ProgressReporter(app, model_id);
  const auto outcome =
      co_await hub::fetch_mmproj(model_ref, std::move(*found), std::move(started), std::move(progress), context);
  const auto* fetched = std::get_if<hub::Fetched>(&outcome);
  if (!fetched) {
    log::warn(kTarget, "mmproj late-install: no sibling found / download failed", {{"id_len", id_len}});
    co_return failed("not_available", IpcError::Kind::io_error);
  }
  const fs::path mmproj = fetched->path;
  sc::SidecarEdit edit = [mmproj](std::optional<sc::ModelSidecar> current) -> std::optional<sc::ModelSidecar> {
    if (!current) return std::nullopt;
    current->mmproj_path = mmproj;
    return current;
  };
  const fs::path sidecar_of = *model_path;
  auto written = co_await sc::update_sidecar_async(sidecar_of, std::move(edit));
  if (!written || !*written || (*written)->mmproj_path != mmproj) {
    log::warn(kTarget, "mmproj late-install: sidecar not written", {{"id_len", id_len}});
    co_return failed("io", IpcError::Kind::io_error);
  }
  co_await finalize::respawn_active_if_path_matches(s, *model_path);
  projector_lock.unlock();

  log::info(kTarget, "mmproj late-install complete", {{"id_len", id_len}});
  emit(app, llm::events::kMmprojInstallDone,
       mm::MmprojInstallSimplePayload{model_id, std::nullopt}.to_json());
  co_await emit_model_list(app, s);
  co_return "null";
}

}  // namespace quorva::ipc::commands::models::late_mmproj
