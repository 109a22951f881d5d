#include "ipc/commands/images/asset_restore.hpp"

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
#include "operations/image_assets/context.hpp"
#include "operations/queued_rows.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::images::asset_restore {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;
namespace dp = ::quorva::downloads::persistence;
namespace dq = ::quorva::downloads::queue;
namespace glue = ::quorva::image::downloads_glue;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::images::asset_restore";

// The entry's job and the callback options of its row; no job when the entry names no file of this
// program's.
struct Rebuilt {
  std::shared_ptr<const ::quorva::downloads::job::DownloadJob> job;
  bool is_lora = false;
  // The id its events name it by (a catalog file's by the catalog's numbers), and its queue id when that
  // differs.
  std::string install_id;
  std::optional<std::string> queue_id;
  std::string_view write_failure_message;
};

asio::awaitable<Rebuilt> catalog_job(const std::shared_ptr<state::AppState>& state, const dp::PausedEntry& entry,
                                     glue::Held held) {
  const auto context = state->catalog_context();
  auto places = co_await operations::catalog::install_places(context);
  auto job = glue::job_from_entry(places, entry, held);
  if (!job) co_return Rebuilt{};
  const auto ref = glue::parse_catalog_ref(entry.model_ref);
  Rebuilt out;
  out.is_lora = (*job)->is_lora();
  out.job = std::move(*job);
  // The events name the install by the catalog's numbers and carry the queue's id, as a new install's do.
  out.install_id = operations::catalog::install_id_of(ref->version_id, ref->file_id);
  out.queue_id = entry.id;
  out.write_failure_message = "civitai write failure classified";
  co_return out;
}

asio::awaitable<Rebuilt> hub_job(const std::shared_ptr<state::AppState>& state, llm::Endpoints hub,
                                 const dp::PausedEntry& entry, glue::Held held) {
  auto context = state->image_assets_context();
  // Fetched from the hub the window's installs use in this run.
  context.hub = std::move(hub);
  auto settings = co_await operations::image_assets::live_settings(context);
  const auto places = operations::image_assets::download_context(context, std::move(settings));
  auto job = glue::hub_job_from_entry(places, entry, held);
  if (!job) co_return Rebuilt{};
  Rebuilt out;
  out.is_lora = (*job)->is_lora();
  out.install_id = entry.id;
  out.job = std::move(*job);
  out.write_failure_message = "image write failure classified";
  co_return out;
}

// The entry's job by its kind.
asio::awaitable<Rebuilt> rebuild(const std::shared_ptr<state::AppState>& state, llm::Endpoints hub,
                                 const dp::PausedEntry& entry, glue::Held held) {
  // One co_await per statement: g++ 12 destroys the temporaries of a conditional's twice.
  Rebuilt rebuilt;
  if (entry.kind == dp::kCatalogKind) rebuilt = co_await catalog_job(state, entry, held);
  else if (entry.kind == dp::kHubImageKind) rebuilt = co_await hub_job(state, std::move(hub), entry, held);
  co_return rebuilt;
}

}  // namespace

bool restores(std::string_view kind) { return kind == dp::kCatalogKind || kind == dp::kHubImageKind; }

asio::awaitable<std::shared_ptr<const ::quorva::downloads::job::DownloadJob>> job_of_lost(
    std::shared_ptr<state::AppState> state, llm::Endpoints hub, dp::PausedEntry entry) {
  auto rebuilt = co_await rebuild(state, std::move(hub), entry, glue::Held::to_builder);
  co_return std::move(rebuilt.job);
}

asio::awaitable<bool> restore_entry(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> state,
                                    llm::Endpoints hub, dp::PausedEntry entry) {
  auto rebuilt = co_await rebuild(state, std::move(hub), entry, glue::Held::to_entry);
  if (!rebuilt.job) {
    log::warn(kTarget, "image entry does not name a file of this program's; skipping", {{"kind", entry.kind}});
    co_return false;
  }
  const auto& job = rebuilt.job;
  const fs::path part = ::quorva::downloads::orchestrator::part_path_for(job->target_path(), job->part_extension());
  // Only the program's own part file is resumed. A link there is removed (never followed) and the row starts
  // again from 0; something else there is left as it is, and the row's Resume says what stands there.
  namespace pf = ::quorva::downloads::part_file;
  const auto seen = co_await runtime::blocking([&] { return pf::inspect(part); });
  const auto found = seen.found();
  const bool link_removed = found == pf::Found::link_removed;
  if (found != pf::Found::own && found != pf::Found::not_a_file && !link_removed) {
    log::warn(kTarget, "image entry's part file missing; dropping entry", {{"kind", entry.kind}});
    co_return false;
  }
  const auto names = asset_events::EventNames::for_kind(rebuilt.is_lora);
  asset_events::CallbackOptions options{app, rebuilt.install_id, names, kTarget, rebuilt.write_failure_message, {}};
  options.queue_id = rebuilt.queue_id;
  auto callback = asset_events::make_callback(std::move(options));
  const std::uint64_t total = entry.total_bytes.value_or(0);
  // What the part file holds, also past the entry's last checkpoint, is shown; its Resume goes on from the
  // checkpoint, and keeps the bytes past it when a digest checks them.
  const auto held = pf::held(seen, entry.bytes_downloaded, total);
  const std::uint64_t bytes = held.shown;
  std::string id = entry.id;
  std::string model_ref = entry.model_ref;
  std::string kind = entry.kind;
  const auto source = job->origin().source;
  auto added = co_await dq::enqueue_paused(state->download_queue, id, job, std::move(callback), std::move(model_ref),
                                           std::move(kind), bytes, total, std::move(entry), held.checkpoint);
  if (!added.added()) {
    log::warn(kTarget, "image entry's file is in use by another download; skipping");
    co_return false;
  }
  const auto settings = co_await settings_snapshot(*state);
  install_events::InstallPausedPayload paused{id, bytes, total};
  // Its Resume fetches nothing while its source is off: the row says so from the start.
  if (const auto off = operations::queued_rows::switched_off(source, settings)) paused.switched_off = std::string(*off);
  emit(app, names.paused, paused.to_json());
  co_return true;
}

}  // namespace quorva::ipc::commands::images::asset_restore
