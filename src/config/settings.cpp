/*
 * Loads, checks, repairs and saves the desktop settings file. A load reads a bounded number of
 * bytes, parses them strictly, and on failure goes over the object again member by member, so that
 * one bad value costs only its own default. The resulting LoadReport carries the settings together
 * with how well the file was read. Saving renders the text first, then keeps a damaged file aside,
 * then replaces the file atomically; load_at_start follows the same order when it repairs a file.
 * The index of a name in each field table ties the table to the switch that reads it.
 */
#include "config/settings.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

// The index of each name is used as a bare number below: in the cases of read_member, in the
// required set {0, 1, 2}, in the tests for 10 and 11, and in kDirectorSettingsField. New names
// must not shift the existing ones unless all of these move too.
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
// 17 counts the names up to vram_auto_swap_mode, leaving out the last three; 3 matches the
// required backend_port, autostart and locale.
constexpr json::StructSpec kSettingsSpec{"DesktopSettings", kSettingsFields, 17, 3};

json::Result<std::filesystem::path> read_path(const json::Reader& rd, const json::Node& n) {
  auto s = rd.string(n);
  if (!s) return std::unexpected(s.error());
  return std::filesystem::path(std::move(*s));
}

// Writes the path's bytes as they stand. A Linux file name need not be UTF-8, which is why render
// tests all paths before it writes.
void write_path(json::Writer& w, const std::filesystem::path& p) { w.string(p.native()); }

bool utf8(const std::filesystem::path& p) { return json::is_valid_utf8(p.native()); }

// Common to both text forms. A path that is not UTF-8 gives an error before any text is produced,
// so no caller gets half a document.
std::expected<std::string, storage::IoError> render(const DesktopSettings& s, json::Writer::Style style) {
  if (!s.paths_are_utf8()) return std::unexpected(storage::IoError::invalid_data(std::string(kInvalidUtf8)));
  json::Writer w(style);
  s.write(w);
  return w.take();
}

// bytes is filled only for the state whole, and error only for a failure. The initial state is
// absent, so an empty FileBytes stands for a file that does not exist.
struct FileBytes {
  FileState state = FileState::absent;
  std::string bytes;
  std::string error;
};

FileBytes failed(FileState state, int err) { return {state, {}, std::generic_category().message(err)}; }

// The file's bytes, never more than kMaxSettingsFileBytes of them. Opened without blocking so a FIFO in the
// file's place cannot hang the start.
FileBytes read_settings_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Copied at once, since later calls may overwrite errno.
    const int err = errno;
    // No file is the normal first start and carries no error text.
    if (err == ENOENT) return {};
    if (err == EISDIR) return failed(FileState::directory, err);
    return failed(FileState::unreadable, err);
  }
  struct ::stat st {};
  FileBytes out;
  // Opening a directory read-only succeeds on Linux, so a directory is usually recognised here
  // from its mode and not from the result of open.
  if (::fstat(fd, &st) != 0) {
    out = failed(FileState::unreadable, errno);
  } else if (S_ISDIR(st.st_mode)) {
    out = failed(FileState::directory, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    out = {FileState::unreadable, {}, "not a regular file"};
  } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileBytes) {
    // Refused by its stated size before anything is read; the text gives that size for the log.
    out = {FileState::too_large, {}, std::to_string(st.st_size) + " bytes"};
  } else {
    out.state = FileState::whole;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ::ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal interrupted the read before any byte arrived; the same read is simply tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Replaces the whole of out, so bytes read before the error are dropped and cannot be
        // parsed as a shortened file.
        out = failed(FileState::unreadable, errno);
        break;
      }
      if (n == 0) break;
      out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
      // It grew while being read.
      if (out.bytes.size() > kMaxSettingsFileBytes) {
        out = {FileState::too_large, {}, "more than " + std::to_string(kMaxSettingsFileBytes) + " bytes"};
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// Here whole says only that all bytes were read. read_settings_text decides the final state, which
// may still become partial or unreadable. In the other states there is no text to parse and the
// defaults are used.
LoadReport report_of(const FileBytes& file) {
  if (file.state == FileState::whole) return read_settings_text(file.bytes);
  LoadReport r{DesktopSettings::defaults(), file.state, {}, file.error};
  return r;
}

}  // namespace

DownloadPaths DownloadPaths::defaults() {
  return {default_llm_download_dir(), default_image_download_dir(), default_lora_download_dir()};
}

void DownloadPaths::write(json::Writer& w) const {
  w.begin_object();
  // The comma runs key before write_path, so the value lands under the key just written.
  w.key("llm"), write_path(w, llm);
  w.key("image"), write_path(w, image);
  w.key("lora"), write_path(w, lora);
  w.end_object();
}

json::Result<DownloadPaths> DownloadPaths::read(const json::Reader& rd, const json::Node& node) {
  DownloadPaths p;
  auto seen = json::read_struct(rd, node, kDownloadSpec, [&](std::size_t i, const json::Node& n) {
    // Picks the target by index in kDownloadFields: 0 is llm, 1 is image, and the remaining 2 is
    // lora.
    return assign(i == 0 ? p.llm : i == 1 ? p.image : p.lora, read_path(rd, n));
  });
  if (!seen) return std::unexpected(seen.error());
  // p starts with empty paths, so each key that was not met is filled here. The defaults are
  // computed only when needed, because each one resolves the environment and may create the
  // application data directory.
  if (!seen->test(0)) p.llm = default_llm_download_dir();
  if (!seen->test(1)) p.image = default_image_download_dir();
  if (!seen->test(2)) p.lora = default_lora_download_dir();
  return p;
}

// The enumerator's value indexes kModeTexts, and read_director_mode casts an index back to the
// enumerator. The texts must therefore stay in the enumerators' order.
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

namespace {

// Shared by the strict read and the part-by-part read. It returns the error when the value is
// refused and nothing when it was taken.
std::optional<json::Error> read_director_member(DirectorSettings& d, std::size_t i, const json::Reader& rd,
                                                const json::Node& n) {
  switch (i) {
    case 0: return assign(d.director_model_id, rd.opt_string(n));
    case 1: return assign(d.max_personas_override, rd.opt_integer<std::uint32_t>(n));
    default: return assign(d.mode, read_director_mode(rd, n));
  }
}

// The keys of an object that occur in it more than once (their meant value is unknown).
template <std::size_t N>
std::vector<std::size_t> key_counts(const json::Node& node, const json::StructSpec& spec) {
  // One counter per name, by index, so N must be the full length of the spec's field table: 20 for
  // the settings, 3 for the director record. Keys not in the table are not counted.
  std::vector<std::size_t> count(N, 0);
  for (const auto& [key, value] : node.members)
    if (auto i = json::detail::field_index(spec, key)) ++count[*i];
  return count;
}

}  // namespace

json::Result<DirectorSettings> DirectorSettings::read(const json::Reader& rd, const json::Node& node) {
  DirectorSettings d;
  auto seen = json::read_struct(rd, node, kDirectorSpec,
                                [&](std::size_t i, const json::Node& n) { return read_director_member(d, i, rd, n); });
  if (!seen) return std::unexpected(seen.error());
  // No key is required; a missing one leaves the field as the default constructor set it.
  return d;
}

// Adds the two values that depend on the environment. A bare DesktopSettings has not been given
// these paths, so code that wants usable defaults must call this instead.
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
  // Unlike the other optional fields, which are written as null when unset, this key is left out
  // entirely.
  if (civitai_search_key) w.key("civitai_search_key").string(*civitai_search_key);
  w.end_object();
}

namespace {

// One member of the record into its field; the field is left as it was when the value is refused.
std::optional<json::Error> read_member(DesktopSettings& s, std::size_t i, const json::Reader& rd, const json::Node& n) {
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
    // Cases 17 and 18 are left out on purpose of the sequence: they are the retired names and fall
    // to the default branch.
    case 19: return assign(s.civitai_search_key, rd.opt_string(n));
    default: return std::nullopt;  // retired keys: any value, dropped
  }
}

}  // namespace

// The strict form: a refused value or a missing required key fails the whole record.
// read_settings_text then falls back to reading by member.
json::Result<DesktopSettings> DesktopSettings::read(const json::Reader& rd, const json::Node& node) {
  DesktopSettings s;
  auto seen = json::read_struct(rd, node, kSettingsSpec, [&](std::size_t i, const json::Node& n) {
    return read_member(s, i, rd, n);
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kSettingsSpec, *seen, {0, 1, 2})) return std::unexpected(*e);
  // Tests whether the key was met, not whether the list is empty. A file that holds an empty
  // model_dirs list keeps it empty; only a missing key brings the default directory back.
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

// Resolved anew on each call, so a change of the environment between a load and a save would
// change the file they use.
std::filesystem::path settings_path() { return app_data_dir() / "settings.json"; }

std::string_view to_string(FileState state) {
  switch (state) {
    case FileState::absent: return "absent";
    case FileState::whole: return "whole";
    case FileState::partial: return "partial";
    case FileState::unreadable: return "unreadable";
    case FileState::too_large: return "too_large";
    case FileState::directory: return "directory";
  }
  return "unreadable";
}

namespace {

// Must equal the index of "director_settings" in kSettingsFields; read_settings_text compares
// member indexes with it.
constexpr std::size_t kDirectorSettingsField = 14;

// The director record of a damaged file, value by value as the record around it: a refused value takes its
// default alone and is named "director_settings.<key>".
void read_director_settings_in_part(LoadReport& r, const json::Reader& rd, const json::Node& node) {
  const auto count = key_counts<std::size(kDirectorFields)>(node, kDirectorSpec);
  auto& director = r.settings.director_settings;
  json::FieldSet reset;
  for (const auto& [key, value] : node.members) {
    auto i = json::detail::field_index(kDirectorSpec, key);
    if (!i || reset.test(*i)) continue;
    // A repeated key is refused without looking at its values. If mode occurs twice, its count is
    // 2: the first occurrence sets the reset bit and adds the name, the second is skipped by the
    // test above, so the name is reported once and mode keeps its default.
    if (count[*i] > 1 || read_director_member(director, *i, rd, value)) {
      // A refused value is never assigned: the field keeps the default it started with.
      reset.set(*i);
      r.reset_keys.emplace_back("director_settings." + key);
    }
  }
}

}  // namespace

// Tries the strict read first and returns its result if it succeeds. Otherwise an object is read
// again by member, starting from the defaults. With an object that holds only a valid autostart,
// the strict read fails for want of the required keys; the second pass takes autostart, and
// reset_keys ends up as backend_port and locale, with the state partial.
LoadReport read_settings_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return {DesktopSettings::defaults(), FileState::unreadable, {}, node.error().message};
  const json::Reader rd(json::Source::text);
  auto strict = DesktopSettings::read(rd, *node);
  if (strict) return {std::move(*strict), FileState::whole, {}, {}};
  // Without an object there are no keys to go by, so a refused positional array gives the defaults
  // for every field.
  if (node->kind != json::Node::Kind::object)
    return {DesktopSettings::defaults(), FileState::unreadable, {}, strict.error().message};

  // Member by member: each refused value (or repeated key, whose meant value is unknown) keeps its default;
  // a field is only ever assigned a value that read whole.
  LoadReport r{DesktopSettings::defaults(), FileState::partial, {}, strict.error().message};
  const auto count = key_counts<std::size(kSettingsFields)>(*node, kSettingsSpec);
  json::FieldSet reset;
  json::FieldSet seen;
  for (const auto& [key, value] : node->members) {
    auto i = json::detail::field_index(kSettingsSpec, key);
    if (!i) continue;
    // Set before the value is judged, so that a required key with a refused value counts as met.
    // Otherwise the last loop would report its name a second time.
    seen.set(*i);
    if (reset.test(*i)) continue;
    // Only a single director object is taken apart. A repeated key or a value of another kind goes
    // the ordinary way below and is taken or refused as one.
    if (*i == kDirectorSettingsField && count[*i] == 1 && value.kind == json::Node::Kind::object) {
      read_director_settings_in_part(r, rd, value);
      continue;
    }
    // The count is tested first, so no occurrence of a repeated key is ever assigned.
    const bool refused = count[*i] > 1 || read_member(r.settings, *i, rd, value).has_value();
    if (!refused) continue;
    reset.set(*i);
    r.reset_keys.emplace_back(key);
  }
  // Missing required keys are reported like refused values, since their fields hold defaults too.
  // Other missing keys are not reported.
  for (std::size_t required : {0u, 1u, 2u})
    if (!seen.test(required)) r.reset_keys.emplace_back(kSettingsFields[required]);
  return r;
}

LoadReport load_report() { return report_of(read_settings_file(settings_path())); }

DesktopSettings load() { return std::move(load_report().settings); }

// Reads the file again to decide whether replacing it would lose something. An empty result means
// nothing was kept, a path says where the file went, and an error means it could not be kept, in
// which case the caller must not overwrite it.
std::expected<std::optional<std::filesystem::path>, storage::IoError> keep_damaged_file(
    const std::filesystem::path& path) {
  const auto file = read_settings_file(path);
  if (file.state == FileState::absent || file.state == FileState::directory) return std::nullopt;
  // Bytes that were all read may still be damaged text, so the content is parsed as well. Files in
  // the unreadable and too_large states skip this test and go straight to being kept.
  if (file.state == FileState::whole && read_settings_text(file.bytes).read_whole()) return std::nullopt;
  auto kept = storage::atomic_write::keep_aside(path, "unreadable");
  if (!kept) {
    log::warn(kLogTarget, "could not keep the damaged settings file; it is not replaced",
              {{"path", path}, {"error", kept.error().text()}});
    return std::unexpected(kept.error());
  }
  if (*kept) log::warn(kLogTarget, "settings file did not read whole; kept it before replacing it", {{"path", **kept}});
  return kept;
}

// The order matters. Rendering comes first, so settings with a path that is not UTF-8 fail before
// the disk is touched; a damaged file is kept next, and a failure there ends the save with the old
// file still in place.
std::expected<void, storage::IoError> save(const DesktopSettings& settings) {
  const auto path = settings_path();
  auto text = to_file_text(settings);
  if (!text) return std::unexpected(text.error());
  if (auto kept = keep_damaged_file(path); !kept) return std::unexpected(kept.error());
  return storage::atomic_write::write_atomic(path, *text);
}

void SettingsNotice::write(json::Writer& w) const {
  w.begin_object();
  w.key("state").string(to_string(state));
  w.key("reset_keys").strings(reset_keys);
  w.key("path"), write_path(w, path);
  w.key("kept_as");
  if (kept_as) write_path(w, *kept_as);
  else w.null();
  w.end_object();
}

StartupSettings load_at_start() {
  const auto path = settings_path();
  auto report = load_report();
  // Moves only the settings out of the report; its state, reset_keys and detail are still read
  // below.
  StartupSettings out{std::move(report.settings), std::nullopt};
  if (report.read_whole()) return out;

  SettingsNotice notice{report.state, report.reset_keys, path, std::nullopt};
  switch (report.state) {
    case FileState::partial:
      for (const auto& key : report.reset_keys)
        log::warn(kLogTarget, "settings: a value was refused; its default is used", {{"key", key}});
      log::warn(kLogTarget, "settings file read in part", {{"path", path}, {"error", report.detail}});
      break;
    case FileState::directory:
      log::warn(kLogTarget, "settings path is a directory; defaults are used and settings cannot be saved",
                {{"path", path}});
      // Returns before the repair step, as there is no file here to keep or replace. The notice
      // goes out without a kept_as path.
      out.notice = std::move(notice);
      return out;  // left alone
    default:
      log::warn(kLogTarget, "settings file could not be read; defaults are used",
                {{"path", path}, {"state", to_string(report.state)}, {"error", report.detail}});
      break;
  }
  // Kept aside and replaced now, so that every later load() reads what this start uses.
  if (auto kept = keep_damaged_file(path); kept) {
    notice.kept_as = *kept;
    auto saved = save(out.settings);
    if (!saved)
      log::warn(kLogTarget, "could not write the recovered settings", {{"path", path}, {"error", saved.error().text()}});
  }
  out.notice = std::move(notice);
  return out;
}

}  // namespace quorva::config
