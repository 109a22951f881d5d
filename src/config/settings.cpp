#include "config/settings.hpp"

#include <fstream>
#include <iterator>

#include "config/paths.hpp"
#include "diagnostics/log.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;
using json::assign;

constexpr std::string_view kLogTarget = "quorva_desktop_lib::config";
constexpr std::string_view kInvalidUtf8 = "path contains invalid UTF-8 characters";

constexpr std::string_view kDownloadFields[] = {"llm", "image", "lora"};
constexpr json::StructSpec kDownloadSpec{"DownloadPaths", kDownloadFields, 3, 0};

constexpr std::string_view kDirectorFields[] = {"director_model_id", "max_personas_override", "mode"};
constexpr json::StructSpec kDirectorSpec{"DirectorSettings", kDirectorFields, 3, 0};

constexpr std::string_view kModeTexts[] = {"auto", "manual"};

constexpr std::string_view kSettingsFields[] = {
    "backend_port",        "autostart",          "locale",
    "hf_api_enabled",      "civitai_api_enabled", "bridge_bind_address",
    "active_image_model_id", "active_llm_model_id", "active_loras",
    "bridge_auto_start",   "model_dirs",         "download_paths",
    "active_sampling_config", "active_runtime_config", "director_settings",
    "require_attested_clients", "vram_auto_swap_mode",
    // retired: read over and dropped
    "llm_backend", "network_preference",
    // optional, outside the positional form
    "civitai_search_key"};
constexpr json::StructSpec kSettingsSpec{"DesktopSettings", kSettingsFields, 17, 3};

json::Result<std::filesystem::path> read_path(const json::Reader& rd, const json::Node& n) {
  auto s = rd.string(n);
  if (!s) return std::unexpected(s.error());
  return std::filesystem::path(std::move(*s));
}

void write_path(json::Writer& w, const std::filesystem::path& p) { w.string(p.native()); }

bool utf8(const std::filesystem::path& p) { return json::is_valid_utf8(p.native()); }

std::expected<std::string, storage::IoError> render(const DesktopSettings& s, json::Writer::Style style) {
  if (!s.paths_are_utf8()) return std::unexpected(storage::IoError::invalid_data(std::string(kInvalidUtf8)));
  json::Writer w(style);
  s.write(w);
  return w.take();
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Before a save replaces a file that no longer reads, keep its bytes beside it: one bad byte must not
// silently throw away every setting the user made.
void keep_unreadable_copy(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return;
  if (json::from_text<DesktopSettings>(*bytes)) return;
  auto copy = path;
  copy += ".unreadable";
  if (auto r = storage::atomic_write::write_atomic(copy, *bytes); !r) {
    log::warn(kLogTarget, "could not keep a copy of the unreadable settings file",
              {{"path", copy}, {"error", r.error().text()}});
    return;
  }
  log::warn(kLogTarget, "settings file was unreadable; kept a copy before replacing it", {{"path", copy}});
}

}  // namespace

DownloadPaths DownloadPaths::defaults() {
  return {default_llm_download_dir(), default_image_download_dir(), default_lora_download_dir()};
}

void DownloadPaths::write(json::Writer& w) const {
  w.begin_object();
  w.key("llm"), write_path(w, llm);
  w.key("image"), write_path(w, image);
  w.key("lora"), write_path(w, lora);
  w.end_object();
}

json::Result<DownloadPaths> DownloadPaths::read(const json::Reader& rd, const json::Node& node) {
  DownloadPaths p;
  auto seen = json::read_struct(rd, node, kDownloadSpec, [&](std::size_t i, const json::Node& n) {
    return assign(i == 0 ? p.llm : i == 1 ? p.image : p.lora, read_path(rd, n));
  });
  if (!seen) return std::unexpected(seen.error());
  if (!seen->test(0)) p.llm = default_llm_download_dir();
  if (!seen->test(1)) p.image = default_image_download_dir();
  if (!seen->test(2)) p.lora = default_lora_download_dir();
  return p;
}

std::string_view to_string(DirectorMode mode) { return kModeTexts[static_cast<std::size_t>(mode)]; }

json::Result<DirectorMode> read_director_mode(const json::Reader& rd, const json::Node& node) {
  auto idx = rd.variant(node, kModeTexts);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<DirectorMode>(*idx);
}

void DirectorSettings::write(json::Writer& w) const {
  w.begin_object();
  w.key("director_model_id").string_or_null(director_model_id);
  w.key("max_personas_override").integer_or_null(max_personas_override);
  w.key("mode").string(to_string(mode));
  w.end_object();
}

json::Result<DirectorSettings> DirectorSettings::read(const json::Reader& rd, const json::Node& node) {
  DirectorSettings d;
  auto seen = json::read_struct(rd, node, kDirectorSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(d.director_model_id, rd.opt_string(n));
      case 1: return assign(d.max_personas_override, rd.opt_integer<std::uint32_t>(n));
      default: return assign(d.mode, read_director_mode(rd, n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return d;
}

DesktopSettings DesktopSettings::defaults() {
  DesktopSettings s;
  s.model_dirs = default_model_dirs();
  s.download_paths = DownloadPaths::defaults();
  return s;
}

bool DesktopSettings::paths_are_utf8() const {
  for (const auto& d : model_dirs)
    if (!utf8(d)) return false;
  return utf8(download_paths.llm) && utf8(download_paths.image) && utf8(download_paths.lora);
}

void DesktopSettings::write(json::Writer& w) const {
  w.begin_object();
  w.key("backend_port").unsigned_integer(backend_port);
  w.key("autostart").boolean(autostart);
  w.key("locale").string(locale);
  w.key("hf_api_enabled").boolean(hf_api_enabled);
  w.key("civitai_api_enabled").boolean(civitai_api_enabled);
  w.key("bridge_bind_address").string_or_null(bridge_bind_address);
  w.key("active_image_model_id").string_or_null(active_image_model_id);
  w.key("active_llm_model_id").string_or_null(active_llm_model_id);
  w.key("active_loras").begin_array();
  for (const auto& l : active_loras) l.write(w);
  w.end_array();
  w.key("bridge_auto_start").boolean(bridge_auto_start);
  w.key("model_dirs").begin_array();
  for (const auto& d : model_dirs) write_path(w, d);
  w.end_array();
  w.key("download_paths"), download_paths.write(w);
  w.key("active_sampling_config")
      .optional(active_sampling_config, [](json::Writer& w, const SamplingConfig& c) { c.write(w); });
  w.key("active_runtime_config"), active_runtime_config.write(w);
  w.key("director_settings"), director_settings.write(w);
  w.key("require_attested_clients").boolean(require_attested_clients);
  w.key("vram_auto_swap_mode"), vram_swap::write(w, vram_auto_swap_mode);
  if (civitai_search_key) w.key("civitai_search_key").string(*civitai_search_key);
  w.end_object();
}

json::Result<DesktopSettings> DesktopSettings::read(const json::Reader& rd, const json::Node& node) {
  DesktopSettings s;
  auto seen = json::read_struct(rd, node, kSettingsSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(s.backend_port, rd.integer<std::uint16_t>(n));
      case 1: return assign(s.autostart, rd.boolean(n));
      case 2: return assign(s.locale, rd.string(n));
      case 3: return assign(s.hf_api_enabled, rd.boolean(n));
      case 4: return assign(s.civitai_api_enabled, rd.boolean(n));
      case 5: return assign(s.bridge_bind_address, rd.opt_string(n));
      case 6: return assign(s.active_image_model_id, rd.opt_string(n));
      case 7: return assign(s.active_llm_model_id, rd.opt_string(n));
      case 8:
        return assign(s.active_loras, rd.list(n, [&](const json::Node& x) {
                        return ImageLoraBinding::read(rd, x);
                      }));
      case 9: return assign(s.bridge_auto_start, rd.boolean(n));
      case 10: return assign(s.model_dirs, rd.list(n, [&](const json::Node& x) { return read_path(rd, x); }));
      case 11: return assign(s.download_paths, DownloadPaths::read(rd, n));
      case 12:
        return assign(s.active_sampling_config,
                      rd.optional(n, [&](const json::Node& x) { return SamplingConfig::read(rd, x); }));
      case 13: return assign(s.active_runtime_config, RuntimeOverrides::read(rd, n));
      case 14: return assign(s.director_settings, DirectorSettings::read(rd, n));
      case 15: return assign(s.require_attested_clients, rd.boolean(n));
      case 16: return assign(s.vram_auto_swap_mode, vram_swap::read(rd, n));
      case 19: return assign(s.civitai_search_key, rd.opt_string(n));
      default: return std::nullopt;  // retired keys: any value, dropped
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kSettingsSpec, *seen, {0, 1, 2})) return std::unexpected(*e);
  if (!seen->test(10)) s.model_dirs = default_model_dirs();
  if (!seen->test(11)) s.download_paths = DownloadPaths::defaults();
  return s;
}

std::expected<std::string, storage::IoError> to_file_text(const DesktopSettings& s) {
  return render(s, json::Writer::Style::pretty);
}

std::expected<std::string, storage::IoError> to_compact_text(const DesktopSettings& s) {
  return render(s, json::Writer::Style::compact);
}

std::filesystem::path settings_path() { return app_data_dir() / "settings.json"; }

DesktopSettings load() {
  auto bytes = read_file(settings_path());
  if (!bytes) return DesktopSettings::defaults();
  auto settings = json::from_text<DesktopSettings>(*bytes);
  if (!settings) return DesktopSettings::defaults();
  return std::move(*settings);
}

std::expected<void, storage::IoError> save(const DesktopSettings& settings) {
  const auto path = settings_path();
  auto text = to_file_text(settings);
  if (!text) return std::unexpected(text.error());
  keep_unreadable_copy(path);
  return storage::atomic_write::write_atomic(path, *text);
}

}  // namespace quorva::config
