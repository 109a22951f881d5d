/*
 * Gathers facts about the app and its machine into reports, opens folders and web addresses
 * through the desktop's handlers, and starts, stops and describes the bridge to the phones. The
 * full report takes the longest path: gather_dump_input probes the hardware, copies one piece of
 * shared state at a time and reads the disk inside runtime::blocking, and the command then renders
 * the result. The bridge functions are not registered as commands here. Starting and stopping both
 * end in bridge_status_snapshot, so the caller gets the state read afterwards.
 */
#include "ipc/commands/diagnostics.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "crypto/base64.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/startup_marker.hpp"
#include "diagnostics/text.hpp"
#include "image/catalog.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands.hpp"
#include "llm/hardware/probe.hpp"
#include "network/paired_devices.hpp"
#include "preflight/probe.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/url.hpp"
#include "state/app_state.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::diagnostics {
namespace {
namespace asio = boost::asio;
namespace utf8 = quorva::diagnostics::text;

constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::string_view kTarget = "quorva_desktop_lib::ipc::commands::diagnostics";

constexpr std::uint64_t kMib = 1024 * 1024;

// Tests by division before multiplying, since the product itself would wrap around. For a = b =
// 2^32 the limit is 2^32 - 1, so b is too large and the maximum is returned; b = 2^32 - 1 still
// multiplies exactly. The zero test keeps the division defined.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::string redacted_diagnostics(std::chrono::system_clock::time_point now) {
  return fmt::format("version={}\nbuild={}\ntarget={}\nunix={}", quorva::diagnostics::kVersion, "unknown",
                     quorva::diagnostics::kTargetTriple, quorva::diagnostics::unix_seconds(now));
}

// Blank lines before the first block are skipped; the one after it ends the search, so a later
// processor's name is not used when the first has none. The key must match exactly once trimmed,
// and the split is at the first colon, so "model name : A: B" gives "A: B".
std::string cpu_model_from_cpuinfo(std::string_view cpuinfo) {
  bool in_block = false;
  while (!cpuinfo.empty()) {
    const auto end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
    if (utf8::trim(line).empty()) {
      // A blank line closes the first processor's block.
      if (in_block) break;
      continue;
    }
    in_block = true;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (utf8::trim(line.substr(0, colon)) != "model name") continue;
    return std::string(utf8::trim(line.substr(colon + 1)));
  }
  return {};
}

// Copies the stream until it ends instead of asking for a size first, because files under /proc
// report a size of zero.
std::string cpu_model_label() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return cpu_model_from_cpuinfo(text.str());
}

void DiskSpaceInfo::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("free_bytes").unsigned_integer(free_bytes);
  w.key("total_bytes").unsigned_integer(total_bytes);
  w.end_object();
}

// Block counts are in units of f_frsize, not f_bsize: 1000 available blocks of 4096 bytes give
// 4096000 free bytes. f_bavail leaves out the blocks reserved for the superuser, so free space can
// read 0 while f_bfree is still above it.
DiskSpaceInfo disk_space_of(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return {};
  return {saturating_product(fs.f_bavail, fs.f_frsize), saturating_product(fs.f_blocks, fs.f_frsize)};
}

asio::awaitable<quorva::diagnostics::DiagnosticDumpInput> gather_dump_input(state::AppState& state,
                                                                           llm::Endpoints hardware,
                                                                           std::optional<std::string> theme,
                                                                           std::optional<std::string> locale) {
  quorva::diagnostics::DiagnosticDumpInput in;
  const auto caps = co_await llm::hardware::probe(std::move(hardware));
  in.os = "Linux";
  in.cpu_threads = caps.cpu_threads;
  in.ram_total_mb = caps.total_ram_bytes / kMib;
  in.gpu = caps.gpu_name.value_or("");
  in.gpu_vendor = caps.gpu_vendor;
  in.vram_total_mb = caps.vram_total_mb ? *caps.vram_total_mb : caps.vram_bytes / kMib;

  // The pointer is copied and the read guard released before the model list is awaited, so a slow
  // backend does not hold the cell. The copy also keeps the backend alive if the cell is given
  // another one meanwhile. With no backend, or a failed listing, the report counts no language
  // models.
  std::shared_ptr<llm::LlmBackend> backend;
  {
    auto cell = co_await state.llm_backend->read();
    backend = *cell;
  }
  std::vector<llm::ModelInfo> llms;
  if (backend) {
    auto listed = co_await backend->list_models();
    if (listed) llms = std::move(*listed);
  }

  std::optional<std::string> active_id;
  {
    auto cell = co_await state.active_llm_model_id->read();
    active_id = *cell;
  }
  network::ConnectionState bridge_state;
  {
    auto status = co_await state.bridge->status()->lock();
    bridge_state = status->state;
  }
  const auto settings = co_await settings_snapshot(state);

  struct OnDisk {
    std::string cpu_model;
    std::vector<image::state::ImageModelInfo> images;
    std::vector<image::state::LoraInfo> loras;
    std::vector<network::paired_devices::PairedDevice> devices;
  };
  // The slow disk work is done in one blocking call that fills a local struct. It uses the
  // settings copy taken above, so both catalog scans see the same settings.
  auto disk = co_await runtime::blocking([&] {
    OnDisk out;
    out.cpu_model = cpu_model_label();
    out.images = image::catalog::list_image_models(settings);
    out.loras = image::catalog::list_loras(settings);
    if (state.secret_store) out.devices = network::paired_devices::PAIRED_DEVICES.load(*state.secret_store);
    return out;
  });

  in.cpu_model = std::move(disk.cpu_model);
  in.llm_count = llms.size();
  in.image_count = disk.images.size();
  in.lora_count = disk.loras.size();
  // Each size is rounded down to whole MiB before it is added: two files of 1.5 MiB count as 2,
  // not 3.
  for (const auto& m : llms) in.models_total_disk_mb += m.size_bytes / kMib;
  for (const auto& m : disk.images) in.models_total_disk_mb += m.size_bytes / kMib;
  for (const auto& l : disk.loras) in.models_total_disk_mb += l.size_bytes / kMib;

  // An active id that is not in the list, for example because listing failed, passes an empty
  // family on. With no active id the field keeps its default.
  if (active_id) {
    const auto found = std::find_if(llms.begin(), llms.end(), [&](const auto& m) { return m.id == *active_id; });
    in.active_llm_family = quorva::diagnostics::anonymize_llm_family(found == llms.end() ? "" : found->family);
  }

  in.paired_count = disk.devices.size();
  for (const auto& d : disk.devices) in.device_schema_versions.push_back(d.fingerprint_version);
  // Sorted first because std::unique removes only neighbouring duplicates: versions 2, 1, 2 become
  // 1, 2. paired_count above still counts every row.
  std::sort(in.device_schema_versions.begin(), in.device_schema_versions.end());
  in.device_schema_versions.erase(std::unique(in.device_schema_versions.begin(), in.device_schema_versions.end()),
                                  in.device_schema_versions.end());

  in.bridge_state = std::string(network::to_string(bridge_state));
  in.theme = theme.value_or("");
  // The locale passed in wins; a missing or empty one falls back to the saved setting.
  in.language = locale && !locale->empty() ? *locale : settings.locale;
  in.advanced_sampling_enabled = settings.active_sampling_config.has_value();
  co_return in;
}

std::string file_uri(const std::filesystem::path& path) {
  return "file://" + runtime::http::url::percent_encode(utf8::lossy(path.native()), "/");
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
  w.key("pairing");
  pairing.write(w);
  w.end_object();
  return w.take();
}

// The status lock is released before peer_display_name is awaited, as that call reads the same
// status itself. The bridge may change between the reads, so state and peers can come from
// different moments.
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
  // Without a secret store the key store counts as usable. Readiness is worked out from the state
  // already copied into the answer, so those two fields agree.
  const auto key_store =
      state.secret_store ? network::key_store_readiness(*state.secret_store) : network::KeyStoreReadiness::usable;
  out.pairing = network::PairingReadiness::of(key_store, out.state);
  co_return out;
}

// Reads the earlier state and listener before calling start, as afterwards they could no longer be
// told apart from its effect. An empty bind address in the settings is passed on as none at all.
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

// A failed start is not returned as an error: the caller sees it only through the snapshot, and
// the log line drops to a warning.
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

  // The shell actions are copied into the handler because services is only borrowed for this call,
  // while the command runs later. A coroutine lambda reads its captures from the lambda object, so
  // that object must outlive each running call.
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
  // A failed query is answered as zeros for both sizes, not as an error.
  list.task(82, "disk_space", []() -> asio::awaitable<Outcome> {
    auto info = co_await runtime::blocking([] { return disk_space_of(config::app_data_dir()); });
    co_return storage::json::to_compact(info);
  });
  // When there is no pre-flight snapshot, the flags of a default-built result are reported.
  list.task(87, "preflight_report", []() -> asio::awaitable<Outcome> {
    const auto result = preflight::preflight_snapshot().value_or(preflight::PreflightResult{});
    storage::json::Writer w;
    w.begin_object().key("webview2").boolean(result.webview2).key("vcredist").boolean(result.vcredist).end_object();
    co_return w.take();
  });
  // Written as one JSON string, so the line breaks of the report arrive escaped.
  list.task(88, "get_redacted_diagnostics", []() -> asio::awaitable<Outcome> {
    storage::json::Writer w;
    w.string(redacted_diagnostics(std::chrono::system_clock::now()));
    co_return w.take();
  });
  list.task(89, "get_full_diagnostics",
            [hardware = services.llm_endpoints](std::shared_ptr<state::AppState> s, std::optional<std::string> theme,
                                                std::optional<std::string> locale) -> asio::awaitable<Outcome> {
              const auto input = co_await gather_dump_input(*s, hardware, std::move(theme), std::move(locale));
              storage::json::Writer w;
              w.string(quorva::diagnostics::render_full_diagnostics(input));
              co_return w.take();
            },
            state, opt_text("theme"), opt_text("locale"));
}

}  // namespace quorva::ipc::commands::diagnostics
