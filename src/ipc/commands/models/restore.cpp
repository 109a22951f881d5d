#include "ipc/commands/models/restore.hpp"

#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "diagnostics/log.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/install_events.hpp"
#include "ipc/commands/models/install.hpp"
#include "operations/models/download.hpp"
#include "llm/hf.hpp"
#include "llm/server/hf_ref.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "llm/server/download.hpp"

namespace quorva::ipc::commands::models::restore {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;
namespace dq = ::quorva::downloads::queue;
namespace dp = ::quorva::downloads::persistence;
using install::kTarget;

namespace {

// What install_model would have accepted, and the id it would have given.
bool passes_install_checks(const dp::PausedEntry& entry, const llm::server::hf_ref::HfRef& ref) {
  return llm::hf::is_valid_repo_id(ref.repo) && llm::hf::is_valid_file_path(ref.file) &&
         entry.id == operations::models::sanitize_install_id(entry.model_ref);
}

}  // namespace

asio::awaitable<void> restore_paused_downloads(std::shared_ptr<runtime::AppHandle> app,
                                               std::shared_ptr<state::AppState> state, JobMaker make_job) {
  llm::Endpoints nowhere;
  nowhere.hub_web_base.clear();
  co_await restore_paused_downloads(std::move(app), std::move(state), std::move(make_job), std::move(nowhere));
}

asio::awaitable<void> restore_paused_downloads(std::shared_ptr<runtime::AppHandle> app,
                                               std::shared_ptr<state::AppState> state, JobMaker make_job,
                                               llm::Endpoints hub) {
  std::optional<fs::path> path;
  {
    auto q = co_await state->download_queue->lock();
    if (q->state_file) path = q->state_file();
  }
  if (!path) co_return;
  // Missing, unreadable, malformed or of another version: no entries (the last two logged there).
  const auto entries = co_await dp::load_from(*path);
  if (entries.empty()) co_return;
  log::info(kTarget, "restoring paused downloads", {{"count", entries.size()}});

  const auto executor = co_await asio::this_coro::executor;
  const auto finish = install::spawn_finalisation(executor, app, state, std::move(hub));

  for (const auto& entry : entries) {
    if (entry.kind != dp::default_kind()) {
      log::warn(kTarget, "skipping restore of unknown kind", {{"kind", entry.kind}});
      continue;
    }
    const auto ref = llm::server::hf_ref::parse_hf_ref(entry.model_ref);
    if (!ref) {
      log::warn(kTarget, "paused entry had unparseable model_ref; skipping");
      continue;
    }
    if (!passes_install_checks(entry, *ref)) {
      log::warn(kTarget, "paused entry failed the install checks; skipping");
      continue;
    }
    // The maker reads the folders; it may create the default models folder.
    auto job = co_await runtime::blocking([&] { return make_job ? make_job(entry.model_ref, entry.id) : nullptr; });
    // Checked against the digest its install was given (without one, the hub names it again at the resume).
    if (const auto sha256 =
            entry.sha256 ? llm::server::download::normalized_sha256(*entry.sha256) : std::nullopt;
        job && sha256)
      job = ::quorva::downloads::job::with_expected_sha256(std::move(job), *sha256);
    if (!job) {
      log::warn(kTarget, "paused entry had unresolvable target path; skipping");
      continue;
    }
    const fs::path part = ::quorva::downloads::orchestrator::part_path_for(job->target_path(), job->part_extension());
    const bool present = co_await runtime::blocking([&] {
      std::error_code ec;
      return fs::exists(part, ec);
    });
    if (!present) {
      log::warn(kTarget, "paused entry's .part file missing; dropping entry");
      continue;
    }

    install::CallbackContext context;
    context.app = app;
    context.id = entry.id;
    context.model_ref = entry.model_ref;
    context.target = job->target_path();
    context.want_mmproj = true;
    // A pause before any new progress reports what is on disk.
    context.cells->downloaded = entry.bytes_downloaded;
    context.cells->total = entry.total_bytes.value_or(0);
    context.finish = finish;
    // Named arguments, no temporaries inside the co_await (g++ 12 destroys those twice).
    auto callback = install::make_event_callback(std::move(context));
    auto added = co_await dq::enqueue_paused(state->download_queue, entry.id, std::move(job), std::move(callback),
                                             entry.model_ref, entry.kind, entry.bytes_downloaded,
                                             entry.total_bytes.value_or(0));
    if (added.kind == dq::EnqueueResult::Kind::target_in_use) {
      // Another entry writes the same file; restoring this one would share its part file.
      log::warn(kTarget, "paused entry's target is in use by another download; skipping");
      continue;
    }
    emit(app, install_events::kPaused,
         install_events::InstallPausedPayload{entry.id, entry.bytes_downloaded, entry.total_bytes.value_or(0)}
             .to_json());
  }
}

asio::awaitable<void> restore_paused_downloads_on_boot(std::shared_ptr<runtime::AppHandle> app,
                                                       std::shared_ptr<state::AppState> state, llm::Endpoints endpoints) {
  namespace hub = llm::server::download;
  const auto settings = co_await settings_snapshot(*state);
  auto context = hub::HubContext::of(settings, endpoints);
  JobMaker make = [context = std::move(context)](const std::string& model_ref, const std::string& id)
      -> std::shared_ptr<const ::quorva::downloads::job::DownloadJob> {
    auto job = hub::build_gguf_job(model_ref, id, context);
    if (!job) return nullptr;
    return std::make_shared<hub::GgufHfJob>(std::move(*job));
  };
  co_await restore_paused_downloads(std::move(app), std::move(state), std::move(make), std::move(endpoints));
}

}  // namespace quorva::ipc::commands::models::restore
