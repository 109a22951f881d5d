#include "ipc/commands/settings/folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/settings.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "ipc/commands/models.hpp"
#include "ipc/commands/models/dirs.hpp"
#include "ipc/commands/settings.hpp"
#include "llm/server/sidecar.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quorva::ipc::commands::settings::folders {
namespace {
namespace asio = boost::asio;
namespace json = storage::json;
using state::SettingsVerdict;

constexpr std::string_view kProbeName = ".quorva-write-probe";

asio::awaitable<Outcome> get_download_paths(std::shared_ptr<state::AppState> s) {
  json::Writer w;
  (co_await settings_snapshot(*s)).download_paths.write(w);
  co_return w.take();
}

asio::awaitable<Outcome> set_download_path(std::shared_ptr<runtime::AppHandle> app, std::shared_ptr<state::AppState> s,
                                           std::string kind_text, std::string path_text) {
  const auto kind = parse_kind(kind_text);
  if (!kind) co_return std::unexpected(IpcError::Kind::invalid_input);
  const std::filesystem::path path(path_text);
  if (auto ok = check_download_path(path); !ok) co_return std::unexpected(ok.error());

  auto ready = co_await runtime::blocking([&]() -> std::expected<void, IpcError> {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) || std::filesystem::exists(path, ec))
      return probe_writable(path);
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IpcError::Kind::io_error);
    return {};
  });
  if (!ready) co_return std::unexpected(ready.error());

  bool llm_changed = false;
  auto updated = co_await state::update_settings_checked(
      *s, [&](config::DesktopSettings& st) -> std::expected<SettingsVerdict, IpcError> {
        if (*kind != Kind::llm) {
          folder_of(st.download_paths, *kind) = path;
          return SettingsVerdict::changed;
        }
        const auto previous = st.download_paths.llm;
        llm_changed = !llm::server::sidecar::same_path(previous, path);
        if (llm_changed) st.download_paths.llm = path;
        auto& dirs = st.model_dirs;
        auto same = [](const std::filesystem::path& p) {
          return [&p](const std::filesystem::path& e) { return llm::server::sidecar::same_path(e, p); };
        };
        if (std::ranges::find_if(dirs, same(path)) == dirs.end()) {
          if (auto old = std::ranges::find_if(dirs, same(previous)); old != dirs.end())
            *old = path;
          else
            dirs.insert(dirs.begin(), path);
        }
        return SettingsVerdict::changed;
      });
  if (!updated) co_return std::unexpected(updated.error());
  if (llm_changed) co_await models::emit_model_list(std::move(app), std::move(s));
  co_return "null";
}

asio::awaitable<Outcome> pick_download_folder(std::shared_ptr<state::AppState> s, std::shared_ptr<FolderPicker> picker,
                                              std::string kind_text) {
  const auto kind = parse_kind(kind_text);
  if (!kind) co_return std::unexpected(IpcError::Kind::invalid_input);
  auto paths = (co_await settings_snapshot(*s)).download_paths;
  const auto start = folder_of(paths, *kind);
  if (!picker) co_return std::unexpected(IpcError::Kind::io_error);
  auto picked = co_await runtime::blocking([&] { return picker->pick(start); });
  if (!picked) {
    log::warn(kLogTarget, "folder picker failed", {{"error", picked.error()}});
    co_return std::unexpected(IpcError::Kind::io_error);
  }
  if (!*picked) co_return "null";
  json::Writer w;
  w.string(diagnostics::text::lossy((*picked)->native()));
  co_return w.take();
}

}  // namespace

std::optional<Kind> parse_kind(std::string_view text) {
  if (text == "llm") return Kind::llm;
  if (text == "image") return Kind::image;
  if (text == "lora") return Kind::lora;
  return std::nullopt;
}

std::filesystem::path& folder_of(config::DownloadPaths& paths, Kind kind) {
  switch (kind) {
    case Kind::llm: return paths.llm;
    case Kind::image: return paths.image;
    case Kind::lora: return paths.lora;
  }
  return paths.llm;
}

std::expected<void, IpcError> check_download_path(const std::filesystem::path& path) {
  if (auto ok = check_text(path.native(), models::dirs::kMaxPathBytes); !ok) return std::unexpected(ok.error());
  if (!path.is_absolute()) return std::unexpected(IpcError::Kind::invalid_input);
  return {};
}

std::expected<void, IpcError> probe_writable(const std::filesystem::path& dir) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::filesystem::path probe = dir / kProbeName;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(probe.c_str(), kFlags, 0600);
    if (fd >= 0) {
      ::close(fd);
      (void)::unlink(probe.c_str());
      return {};
    }
    if (errno != EEXIST) return std::unexpected(IpcError::Kind::io_error);
    // Something of that name is there already (a file, a link): leave it and probe beside it.
    auto salt = crypto::random::bytes<8>();
    if (!salt) return std::unexpected(IpcError::Kind::io_error);
    std::string name(kProbeName);
    name += '-';
    name += crypto::hex::encode(*salt);
    probe = dir / name;
  }
  return std::unexpected(IpcError::Kind::io_error);
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;

  list.task(90, "get_download_paths", get_download_paths, state);
  list.task(91, "set_download_path", set_download_path, app, state, text("kind"), text("path"));
  list.task(92, "pick_download_folder",
            [picker = services.shell.folder_picker](std::shared_ptr<state::AppState> s, std::string kind) {
              return pick_download_folder(std::move(s), picker, std::move(kind));
            },
            state, text("kind"));
}

}  // namespace quorva::ipc::commands::settings::folders
