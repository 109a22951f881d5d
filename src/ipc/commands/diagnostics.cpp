#include "ipc/commands/diagnostics.hpp"

#include "config/paths.hpp"
#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::diagnostics {
namespace {
namespace asio = boost::asio;
namespace utf8 = quorva::diagnostics::text;

constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::diagnostics";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : utf8::lossy(path.native())) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string BridgeStatus::to_json() const {
  storage::json::Writer w(storage::json::Writer::Style::compact);
  w.begin_object();
  w.key("state").string(network::to_string(state));
  w.key("peer_display_name");
  if (peer_display_name)
    w.string(*peer_display_name);
  else
    w.null();
  w.key("peers").begin_array();
  for (const auto& p : peers) p.write(w);
  w.end_array();
  w.end_object();
  return w.take();
}

asio::awaitable<BridgeStatus> bridge_status_snapshot(state::AppState& state) {
  BridgeStatus out;
  {
    auto status = co_await state.bridge->status()->lock();
    out.state = status->state;
  }
  out.peer_display_name = co_await state.bridge->peer_display_name();
  {
    auto status = co_await state.bridge->status()->lock();
    out.peers = status->peers;
  }
  co_return out;
}

asio::awaitable<BridgeStart> run_bridge_start(state::AppState& state, const config::DesktopSettings& settings,
                                              std::string_view first_log) {
  BridgeStart out;
  {
    auto status = co_await state.bridge->status()->lock();
    out.before = status->state;
  }
  out.had_listener = co_await state.bridge->is_running();
  log::info(kTarget, first_log, {{"state", network::to_string(out.before)}, {"had_listener", out.had_listener}});

  std::string key = crypto::base64::encode(state.static_keypair->public_key);
  std::optional<std::string> bind;
  if (settings.bridge_bind_address && !settings.bridge_bind_address->empty()) bind = settings.bridge_bind_address;
  out.result = co_await state.bridge->start(state.bridge_runtime_context(), std::move(bind), std::move(key));
  co_return out;
}

asio::awaitable<BridgeStatus> start_bridge(state::AppState& state) {
  const auto settings = co_await settings_snapshot(state);
  auto started = co_await run_bridge_start(state, settings, "start_bridge invoked");
  auto snapshot = co_await bridge_status_snapshot(state);
  // The failure text is the bridge service's to log.
  log::emit(started.result ? log::Level::info : log::Level::warn, kTarget,
            started.result ? "start_bridge completed" : "start_bridge failed",
            {{"before_state", network::to_string(started.before)},
             {"had_listener", started.had_listener},
             {"after_state", network::to_string(snapshot.state)}});
  co_return snapshot;
}

asio::awaitable<BridgeStatus> stop_bridge(state::AppState& state) {
  co_await state.bridge->stop();
  co_return co_await bridge_status_snapshot(state);
}

std::expected<void, IpcError> open_path(const ShellActions& shell, const std::filesystem::path& path) {
  if (!shell.launch_uri) return std::unexpected(IpcError::Kind::io_error);
  if (!shell.launch_uri(file_uri(path))) return std::unexpected(IpcError::Kind::io_error);
  return {};
}

std::expected<void, IpcError> open_external(const ShellActions& shell, std::string_view url) {
  if (!url.starts_with("https://")) return std::unexpected(IpcError::Kind::invalid_input);
  if (auto ok = check_text(url, kMaxUrlBytes); !ok) return std::unexpected(ok.error());
  if (!shell.open_url || !shell.open_url(url)) return std::unexpected(IpcError::Kind::io_error);
  return {};
}

void add_commands(CommandList& list, const CommandServices& services) {
  using namespace arg;
  const App app;
  const State state;

  list.task(83, "open_data_folder", [shell = services.shell](std::shared_ptr<runtime::AppHandle>) -> asio::awaitable<Outcome> {
    auto opened = co_await runtime::blocking([&] { return open_path(shell, config::app_data_dir()); });
    if (!opened) co_return std::unexpected(opened.error());
    co_return "null";
  }, app);
  list.task(84, "open_logs_folder", [shell = services.shell](std::shared_ptr<runtime::AppHandle>) -> asio::awaitable<Outcome> {
    auto opened = co_await runtime::blocking([&] { return open_path(shell, config::logs_dir()); });
    if (!opened) co_return std::unexpected(opened.error());
    co_return "null";
  }, app);
  list.task(85, "open_external",
            [shell = services.shell](std::shared_ptr<runtime::AppHandle>, std::string url) -> asio::awaitable<Outcome> {
              auto opened = co_await runtime::blocking([&] { return open_external(shell, url); });
              if (!opened) co_return std::unexpected(opened.error());
              co_return "null";
            },
            app, text("url"));
  list.unbuilt(82, "disk_space");
  list.unbuilt(87, "preflight_report");
  list.unbuilt(88, "get_redacted_diagnostics");
  list.unbuilt(89, "get_full_diagnostics", state, opt_text("theme"), opt_text("locale"));
}

}  // namespace quorva::ipc::commands::diagnostics
