#include "ipc/commands/downloads.hpp"

#include <algorithm>
#include <filesystem>

#include "downloads/events.hpp"
#include "runtime/blocking.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/models/install.hpp"
#include "ipc/commands/models/install_queue.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::downloads {

namespace asio = boost::asio;
namespace iq = models::install_queue;

namespace {

Outcome null_or(const std::expected<void, IpcError>& done) {
  if (!done) return std::unexpected(done.error());
  return "null";
}

}  // namespace

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;

  list.task(45, "install_model",
            [endpoints = services.llm_endpoints](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s,
                                                 std::string repo_or_url, std::optional<std::string> sha,
                                                 std::optional<bool> mmproj) -> asio::awaitable<Outcome> {
              auto id = co_await models::install::install_model(std::move(a), std::move(s), std::move(repo_or_url),
                                                                std::move(sha), mmproj, endpoints);
              if (!id) co_return std::unexpected(id.error());
              storage::json::Writer w;
              w.string(*id);
              co_return w.take();
            },
            app, state, text("repoOrUrl"), opt_text("expectedSha256"), opt_boolean("downloadMmproj"));
  list.task(46, "list_install_queue", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    auto settings = co_await settings_snapshot(*s);
    co_return iq::entries_json(co_await iq::list_install_queue(s->download_queue, std::move(settings)));
  }, state);
  list.task(47, "cancel_install", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    co_await iq::cancel_install(s->download_queue);
    co_return "null";
  }, state);
  list.task(48, "cancel_install_by_id",
            [](std::shared_ptr<state::AppState> s, std::string id) -> asio::awaitable<Outcome> {
              co_return null_or(co_await iq::cancel_install_by_id(s->download_queue, std::move(id)));
            },
            state, text("installId"));
  list.task(49, "pause_install", [](std::shared_ptr<state::AppState> s) -> asio::awaitable<Outcome> {
    co_await iq::pause_install(s->download_queue);
    co_return "null";
  }, state);
  list.task(50, "resume_install",
            [](std::shared_ptr<runtime::AppHandle> a, std::shared_ptr<state::AppState> s,
               std::string id) -> asio::awaitable<Outcome> {
              const auto settings = co_await settings_snapshot(*s);
              co_return null_or(co_await iq::resume_install(std::move(a), s->download_queue, settings, std::move(id)));
            },
            app, state, text("installId"));

  // Null when the state file of paused downloads read whole; asked once the page is up, it answers once the
  // start's restore has ended, so an early page loses nothing.
  list.task(118, "get_downloads_notice", [](std::shared_ptr<state::DownloadCells> c) -> asio::awaitable<Outcome> {
    const auto notice = co_await c->downloads_notice->wait();
    if (!notice) co_return "null";
    storage::json::Writer w;
    notice->write(w);
    co_return w.take();
  }, Cells<state::DownloadCells>{});

  // Removes one of the part files the notice names (nothing else: the path must be one it lists, and still a
  // file itself, never through a link); the notice's own list stays as it was read at the start. A path that
  // holds something else now is left as it is and answered as no longer there.
  list.task(119, "remove_download_part",
            [](std::shared_ptr<state::DownloadCells> c, std::string path) -> asio::awaitable<Outcome> {
              const auto notice = co_await c->downloads_notice->wait();
              const bool named = notice && std::any_of(notice->part_files.begin(), notice->part_files.end(),
                                                       [&](const std::filesystem::path& p) { return p == path; });
              if (!named) co_return std::unexpected(IpcError(IpcError::Kind::invalid_input));
              enum class Removal { removed, not_a_file, failed };
              const Removal removal = co_await runtime::blocking([&] {
                namespace fs = std::filesystem;
                std::error_code ec;
                const auto type = fs::symlink_status(path, ec).type();
                if (type == fs::file_type::not_found) return Removal::removed;  // gone already
                if (type != fs::file_type::regular) return Removal::not_a_file;
                return fs::remove(path, ec) && !ec ? Removal::removed : Removal::failed;
              });
              if (removal == Removal::not_a_file) co_return std::unexpected(IpcError(IpcError::Kind::not_found));
              if (removal == Removal::failed) co_return std::unexpected(IpcError(IpcError::Kind::io_error));
              co_return "null";
            },
            Cells<state::DownloadCells>{}, text("path"));

  // A language-model install's course, whichever door started it.
  namespace events = quorva::downloads::events;
  list.event(events::kInstallQueued);
  list.event(events::kInstallProgress);
  list.event(events::kInstallPaused);
  list.event(events::kInstallResumedFromStart);
  list.event(events::kInstallFailed);
  list.event(events::kInstallWarning);
  list.event(events::kInstallDone);
}

}  // namespace quorva::ipc::commands::downloads
