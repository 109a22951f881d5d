#include "ipc/commands/models/restore.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <system_error>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "downloads/orchestrator.hpp"
#include "downloads/part_file.hpp"
#include "downloads/persistence.hpp"
#include "downloads/queue.hpp"
#include "image/downloads_glue.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/images/asset_restore.hpp"
#include "ipc/commands/install_events.hpp"
#include "ipc/commands/models/install.hpp"
#include "operations/models/download.hpp"
#include "operations/queued_rows.hpp"
#include "llm/hf.hpp"
#include "llm/server/hf_ref.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "storage/json.hpp"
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

// The size of the part file at `path` when the path itself is a regular file; none for anything else (a
// link is neither followed nor named). Blocking.
std::optional<std::uint64_t> own_part_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

struct NamedPart {
  fs::path path;
  std::uint64_t bytes = 0;
};

// The part file of an entry no row resumes (lost, or refused under `id`), where its kind's own job builder
// puts it under this run's folders (never where a damaged field says), when it stands there as a file.
asio::awaitable<std::optional<NamedPart>> part_by_kind(const std::shared_ptr<state::AppState>& state,
                                                       const llm::Endpoints& hub, const JobMaker& make_job,
                                                       const dp::PausedEntry& entry, const std::string& id) {
  std::shared_ptr<const ::quorva::downloads::job::DownloadJob> job;
  if (images::asset_restore::restores(entry.kind)) {
    job = co_await images::asset_restore::job_of_lost(state, hub, entry);
  } else if (entry.kind == dp::default_kind() && !entry.model_ref.empty() && !id.empty() && make_job) {
    // The maker reads the folders.
    job = co_await runtime::blocking([&] { return make_job(entry.model_ref, id); });
  }
  if (!job) co_return std::nullopt;
  auto part = ::quorva::downloads::orchestrator::part_path_for(job->target_path(), job->part_extension());
  const auto bytes = co_await runtime::blocking([&] { return own_part_size(part); });
  if (!bytes) co_return std::nullopt;
  co_return NamedPart{std::move(part), *bytes};
}

// A name a damaged file kept, when it can stand in a sentence as it is.
std::optional<std::string> shown(const std::optional<std::string>& text) {
  constexpr std::size_t kLongest = 512;
  if (!text) return std::nullopt;
  const auto trimmed = diagnostics::text::trim(*text);
  if (trimmed.empty() || trimmed.size() > kLongest || !storage::json::is_valid_utf8(trimmed)) return std::nullopt;
  if (std::any_of(trimmed.begin(), trimmed.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return std::nullopt;
  return std::string(trimmed);
}

// A hub file's entry as "repository · file": a language model's reference, or a hub image file's.
std::optional<std::string> hub_name(const dp::PausedEntry& entry) {
  if (entry.kind == dp::kCatalogKind) return std::nullopt;
  std::string reference = entry.model_ref;
  if (entry.kind == dp::kHubImageKind) {
    const auto image = ::quorva::image::downloads_glue::parse_hub_image_ref(entry.model_ref);
    if (!image) return std::nullopt;
    reference = image->reference;
  }
  const auto ref = llm::server::hf_ref::parse_hf_ref(reference);
  if (!ref) return std::nullopt;
  const std::string_view file = ref->file;
  const auto slash = file.rfind('/');
  return ref->repo + " \u00b7 " + std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
}

// What the user knows a lost download by: "model · file" where its fields say both (a hub file's repository
// and file, a catalog entry's kept row name), else its file's name, its id only when nothing else reads.
std::string lost_name(const dp::PausedEntry& entry, const std::string& id) {
  // A hub image entry's row name is its file alone; its reference names the repository too.
  if (entry.kind == dp::kHubImageKind)
    if (auto name = hub_name(entry)) return *name;
  if (auto name = shown(entry.name)) return *name;
  if (auto file = shown(entry.file_name)) return *file;
  if (auto name = hub_name(entry)) return *name;
  return id;
}

}  // namespace

// What the restore of the entries that read did besides queueing them.
struct Restored {
  // An entry was dropped as already installed (the list file still holds it).
  bool installed_dropped = false;
  // The entries whose reference an install accepts but which failed the other checks: their part files are
  // the program's and no row resumes them.
  std::vector<dp::PausedEntry> refused;
};

// The entries that read, one by one.
asio::awaitable<Restored> restore_entries(std::shared_ptr<runtime::AppHandle> app,
                                          std::shared_ptr<state::AppState> state, JobMaker make_job,
                                          llm::Endpoints hub, std::vector<dp::PausedEntry> entries,
                                          config::DesktopSettings settings);

asio::awaitable<void> restore_paused_downloads(std::shared_ptr<runtime::AppHandle> app,
                                               std::shared_ptr<state::AppState> state, JobMaker make_job) {
  llm::Endpoints nowhere;
  nowhere.hub_web_base.clear();
  co_await restore_paused_downloads(std::move(app), std::move(state), std::move(make_job), std::move(nowhere));
}

asio::awaitable<void> restore_paused_downloads(std::shared_ptr<runtime::AppHandle> app,
                                               std::shared_ptr<state::AppState> state, JobMaker make_job,
                                               llm::Endpoints hub) {
  // The page's notice waits for this restore's end, whichever way it ends.
  std::optional<dp::StateNotice> notice;
  struct Announce {
    std::shared_ptr<runtime::SetOnce<std::optional<dp::StateNotice>>> cell;
    std::optional<dp::StateNotice>* notice;
    ~Announce() { cell->set(std::move(*notice)); }
  } announce{state->downloads_notice, &notice};

  std::optional<fs::path> path;
  {
    auto q = co_await state->download_queue->lock();
    if (q->state_file) path = q->state_file();
  }
  if (!path) co_return;
  // Missing, unreadable or of another version: no entries. Damaged: the entries that read, the file kept
  // aside, and what was lost for the notice.
  auto salvaged = co_await dp::load_salvaging(*path);
  const auto& entries = salvaged.entries;
  // Told whenever there is something to say: a damaged list, something other than a file in its place, or
  // entries that could not be restored, with the part files they name. A file no entry named is never told
  // of, whatever its name or folder.
  dp::StateNotice told;
  told.path = *path;
  told.kept_as = salvaged.kept_as;
  told.not_a_file = salvaged.not_a_file;
  // The lost entries by their ids and names, and the part files they name.
  std::vector<NamedPart> parts;
  if (salvaged.lost) {
    for (const auto& entry : *salvaged.lost) {
      std::string id = entry.id;
      if (id.empty() && !entry.model_ref.empty()) id = operations::models::sanitize_install_id(entry.model_ref);
      if (!id.empty()) {
        told.download_names.push_back(lost_name(entry, id));
        told.downloads.push_back(id);
      }
      auto part = co_await part_by_kind(state, hub, make_job, entry, id);
      if (part) parts.push_back(std::move(*part));
    }
  }
  const auto settings = co_await settings_snapshot(*state);

  Restored restored;
  if (!entries.empty()) restored = co_await restore_entries(app, state, make_job, hub, entries, settings);

  for (const auto& entry : restored.refused) {
    told.refused.push_back(entry.id);
    // Made under the id its reference gives: the entry's own id is what failed.
    const auto id = operations::models::sanitize_install_id(entry.model_ref);
    auto part = co_await part_by_kind(state, hub, make_job, entry, id);
    if (part) parts.push_back(std::move(*part));
  }
  // A part file a restored row resumes is that row's, not a lost one.
  std::vector<fs::path> claimed;
  {
    auto q = co_await state->download_queue->lock();
    for (const auto& s : q->slots)
      if (s.job) claimed.push_back(::quorva::downloads::orchestrator::part_path_for(s.job->target_path(),
                                                                                   s.job->part_extension()));
  }
  for (auto& part : parts) {
    const auto same = [&](const fs::path& p) { return p.lexically_normal() == part.path.lexically_normal(); };
    if (std::any_of(claimed.begin(), claimed.end(), same) ||
        std::any_of(told.part_files.begin(), told.part_files.end(), same))
      continue;
    told.part_files.push_back(std::move(part.path));
    told.part_sizes.push_back(part.bytes);
  }
  if (salvaged.lost || !told.empty()) notice = std::move(told);
  // The restored entries are in the file again, so a crash before the queue's next change keeps them; an
  // entry whose file turned out installed leaves it, so no later start tells of it again.
  if (salvaged.lost || restored.installed_dropped) co_await dq::persist_snapshot(state->download_queue);
}

asio::awaitable<Restored> restore_entries(std::shared_ptr<runtime::AppHandle> app,
                                          std::shared_ptr<state::AppState> state, JobMaker make_job,
                                          llm::Endpoints hub, std::vector<dp::PausedEntry> entries,
                                          config::DesktopSettings settings) {
  Restored out;
  log::info(kTarget, "restoring paused downloads", {{"count", entries.size()}});

  const auto executor = co_await asio::this_coro::executor;
  const auto finish = install::spawn_finalisation(executor, app, state, hub);

  for (const auto& entry : entries) {
    if (images::asset_restore::restores(entry.kind)) {
      (void)co_await images::asset_restore::restore_entry(app, state, hub, entry);
      continue;
    }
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
      if (llm::hf::is_valid_repo_id(ref->repo) && llm::hf::is_valid_file_path(ref->file)) out.refused.push_back(entry);
      continue;
    }
    // The maker reads the folders; it may create the default models folder.
    auto job = co_await runtime::blocking([&] { return make_job ? make_job(entry.model_ref, entry.id) : nullptr; });
    // Checked against the digest its install was given (without one, the hub names it again at the resume).
    const auto sha256 = entry.sha256 ? llm::server::download::normalized_sha256(*entry.sha256) : std::nullopt;
    if (job && sha256)
      job = ::quorva::downloads::job::with_expected_sha256(std::move(job), *sha256);
    if (!job) {
      log::warn(kTarget, "paused entry had unresolvable target path; skipping");
      continue;
    }
    const fs::path part = ::quorva::downloads::orchestrator::part_path_for(job->target_path(), job->part_extension());
    // Only the program's own part file is resumed. A link there is removed (never followed) and the row
    // starts again from 0; something else there is left as it is, and the row's Resume says what stands there.
    const auto seen = co_await runtime::blocking([&] { return ::quorva::downloads::part_file::inspect(part); });
    const auto found = seen.found();
    const bool link_removed = found == ::quorva::downloads::part_file::Found::link_removed;
    const bool present = found == ::quorva::downloads::part_file::Found::own ||
                         found == ::quorva::downloads::part_file::Found::not_a_file || link_removed;
    if (!present) {
      // A stop between the file's rename and the end of its install leaves the file in place and the entry
      // listed: the file is the install when it is the one the entry was fetching.
      const std::optional<std::uint64_t> total =
          entry.total_bytes && *entry.total_bytes > 0 ? entry.total_bytes : std::nullopt;
      const bool installed = co_await runtime::blocking([&] {
        return llm::server::download::adopt_installed_file(entry.model_ref, job->target_path(), total, sha256);
      });
      if (installed) {
        log::info(kTarget, "paused entry's file is already installed; dropping entry");
        out.installed_dropped = true;
        continue;
      }
      log::warn(kTarget, "paused entry's .part file missing; dropping entry");
      continue;
    }

    // A row a phone started finishes as that phone's install, whoever resumes it; its entry keeps saying so.
    const bool phone = entry.door == dp::kPhoneDoor;
    // What the part file holds, also past the entry's last checkpoint (a kill before the next one), is shown;
    // its Resume goes on from the checkpoint, and keeps the bytes past it when a digest checks them.
    const auto held =
        ::quorva::downloads::part_file::held(seen, entry.bytes_downloaded, entry.total_bytes.value_or(0));
    const std::uint64_t kept_bytes = held.shown;
    std::optional<dp::PausedEntry> facts;
    ::quorva::downloads::types::JobEventCallback callback;
    if (phone) {
      dp::PausedEntry kept;
      kept.door = entry.door;
      kept.mmproj_ref = entry.mmproj_ref;
      facts = std::move(kept);
      operations::models::PhoneRow row{entry.id, entry.model_ref, job->target_path(), entry.mmproj_ref, nullptr};
      callback = install::phone_row_callback(executor, app, state, std::move(row), kept_bytes,
                                             entry.total_bytes.value_or(0));
    } else {
      install::CallbackContext context;
      context.app = app;
      context.id = entry.id;
      context.model_ref = entry.model_ref;
      context.target = job->target_path();
      context.want_mmproj = true;
      // A pause before any new progress reports what is on disk.
      context.cells->downloaded = kept_bytes;
      context.cells->total = entry.total_bytes.value_or(0);
      context.finish = finish;
      callback = install::make_event_callback(std::move(context));
    }
    // Named arguments, no temporaries inside the co_await (g++ 12 destroys those twice).
    const auto source = job->origin().source;
    auto added = co_await dq::enqueue_paused(state->download_queue, entry.id, std::move(job), std::move(callback),
                                             entry.model_ref, entry.kind, kept_bytes,
                                             entry.total_bytes.value_or(0), std::move(facts), held.checkpoint);
    if (added.kind == dq::EnqueueResult::Kind::target_in_use) {
      // Another entry writes the same file; restoring this one would share its part file.
      log::warn(kTarget, "paused entry's target is in use by another download; skipping");
      continue;
    }
    install_events::InstallPausedPayload paused{entry.id, kept_bytes, entry.total_bytes.value_or(0)};
    // Restored, but its Resume will fetch nothing while its source is off: the row says so from the start.
    if (const auto off = operations::queued_rows::switched_off(source, settings)) paused.switched_off = std::string(*off);
    emit(app, install_events::kPaused, paused.to_json());
  }
  co_return out;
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
