#include "ipc/commands/images/catalog_restore.hpp"

#include <system_error>

#include "diagnostics/log.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/part_file.hpp"
#include "downloads/queue.hpp"
#include "image/downloads_glue.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/asset_events.hpp"
#include "ipc/commands/install_events.hpp"
#include "operations/catalog.hpp"
#include "operations/queued_rows.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::catalog_restore {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;
namespace dp = ::quorva::downloads::persistence;
namespace dq = ::quorva::downloads::queue;
namespace glue = ::quorva::image::downloads_glue;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::images::catalog_restore";

asio::awaitable<std::shared_ptr<glue::CivitaiJob>> job_of(const std::shared_ptr<state::AppState>& state,
                                                          const dp::PausedEntry& entry) {
  const auto context = state->catalog_context();
  auto places = co_await operations::catalog::install_places(context);
  auto job = glue::job_from_entry(places, entry);
  co_return job ? std::move(*job) : nullptr;
}

}  // namespace

asio::awaitable<std::optional<fs::path>> part_file_of(std::shared_ptr<state::AppState> state, dp::PausedEntry entry) {
  const auto job = co_await job_of(state, entry);
  if (!job) co_return std::nullopt;
  co_return ::quorva::downloads::orchestrator::part_path_for(job->target_path(), job->part_extension());
}

asio::awaitable<bool> restore_entry(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> state,
                                    dp::PausedEntry entry) {
  auto job = co_await job_of(state, entry);
  if (!job) {
    log::warn(kTarget, "catalog entry does not name a file of this program's; skipping");
    co_return false;
  }
  const fs::path part = ::quorva::downloads::orchestrator::part_path_for(job->target_path(), job->part_extension());
  // Only the program's own part file is resumed. A link there is removed (never followed) and the row starts
  // again from 0; something else there is left as it is, and the row's Resume says what stands there.
  namespace pf = ::quorva::downloads::part_file;
  const auto found = co_await runtime::blocking([&] { return pf::inspect(part).found(); });
  const bool link_removed = found == pf::Found::link_removed;
  if (found != pf::Found::own && found != pf::Found::not_a_file && !link_removed) {
    log::warn(kTarget, "catalog entry's part file missing; dropping entry");
    co_return false;
  }
  const auto ref = glue::parse_catalog_ref(entry.model_ref);
  const bool is_lora = job->is_lora();
  const auto names = asset_events::EventNames::for_kind(is_lora);
  // The events name the install by the catalog's numbers and carry the queue's id, as a new install's do.
  asset_events::CallbackOptions options{app, operations::catalog::install_id_of(ref->version_id, ref->file_id),
                                        names, kTarget, "civitai write failure classified", {}};
  options.queue_id = entry.id;
  auto callback = asset_events::make_callback(std::move(options));
  const std::uint64_t bytes = link_removed ? 0 : entry.bytes_downloaded;
  const std::uint64_t total = entry.total_bytes.value_or(0);
  std::string id = entry.id;
  std::string model_ref = entry.model_ref;
  std::string kind = entry.kind;
  const auto source = job->origin().source;
  std::shared_ptr<const ::quorva::downloads::job::DownloadJob> queued = job;
  auto added = co_await dq::enqueue_paused(state->download_queue, id, std::move(queued), std::move(callback),
                                           std::move(model_ref), std::move(kind), bytes, total, std::move(entry));
  if (!added.added()) {
    log::warn(kTarget, "catalog entry's file is in use by another download; skipping");
    co_return false;
  }
  const auto settings = co_await settings_snapshot(*state);
  install_events::InstallPausedPayload paused{id, bytes, total};
  // Its Resume fetches nothing while its source is off: the row says so from the start.
  if (const auto off = operations::queued_rows::switched_off(source, settings)) paused.switched_off = std::string(*off);
  emit(app, names.paused, paused.to_json());
  co_return true;
}

}  // namespace quorva::ipc::commands::images::catalog_restore
