#pragma once
// The user's settings: the record DesktopSettings and its one file "settings.json" in the application data
// directory. load() reads the file afresh on every call and never fails; save() replaces it atomically.
// A file is read member by member: a refused value costs only its own key, which takes its default.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/image_lora_binding.hpp"
#include "config/runtime_overrides.hpp"
#include "config/sampling_config.hpp"
#include "config/vram_swap.hpp"
#include "storage/io_error.hpp"
#include "storage/json.hpp"

namespace quorva::config {

struct DownloadPaths {
  std::filesystem::path llm;
  std::filesystem::path image;
  std::filesystem::path lora;

  friend bool operator==(const DownloadPaths&, const DownloadPaths&) = default;

  static DownloadPaths defaults();
  void write(storage::json::Writer& w) const;
  static storage::json::Result<DownloadPaths> read(const storage::json::Reader& rd,
                                                   const storage::json::Node& node);
};

enum class DirectorMode : std::uint8_t { auto_ = 0, manual = 1 };

std::string_view to_string(DirectorMode mode);
storage::json::Result<DirectorMode> read_director_mode(const storage::json::Reader& rd,
                                                       const storage::json::Node& node);

struct DirectorSettings {
  std::optional<std::string> director_model_id;
  std::optional<std::uint32_t> max_personas_override;
  DirectorMode mode = DirectorMode::auto_;

  friend bool operator==(const DirectorSettings&, const DirectorSettings&) = default;

  void write(storage::json::Writer& w) const;
  static storage::json::Result<DirectorSettings> read(const storage::json::Reader& rd,
                                                      const storage::json::Node& node);
};

// The bridge's port when the settings name none.
inline constexpr std::uint16_t kDefaultBridgePort = 11436;

struct DesktopSettings {
  std::uint16_t backend_port = kDefaultBridgePort;
  bool autostart = false;
  std::string locale = "en";
  bool hf_api_enabled = true;
  bool civitai_api_enabled = true;
  std::optional<std::string> bridge_bind_address;
  std::optional<std::string> active_image_model_id;
  std::optional<std::string> active_llm_model_id;
  std::vector<ImageLoraBinding> active_loras;
  bool bridge_auto_start = true;
  std::vector<std::filesystem::path> model_dirs;
  DownloadPaths download_paths;
  std::optional<SamplingConfig> active_sampling_config;
  RuntimeOverrides active_runtime_config;
  DirectorSettings director_settings;
  bool require_attested_clients = false;
  vram_swap::VramSwapMode vram_auto_swap_mode = vram_swap::VramSwapMode::auto_;
  // The key sent to the catalog's search index; absent: the catalog's public search-only key. Written only
  // when set, and never logged.
  std::optional<std::string> civitai_search_key;

  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;

  // The default record; creates the "models" directory of the application data directory.
  static DesktopSettings defaults();

  // Every path in "model_dirs" and "download_paths" is valid UTF-8 (only such records can be written).
  bool paths_are_utf8() const;

  void write(storage::json::Writer& w) const;
  // From text (config::load) or from a command's parsed argument (save_settings).
  static storage::json::Result<DesktopSettings> read(const storage::json::Reader& rd,
                                                     const storage::json::Node& node);
};

// The file form: two-space indentation, no line break after the closing brace.
std::expected<std::string, storage::IoError> to_file_text(const DesktopSettings& settings);
// The compact form answered to the window.
std::expected<std::string, storage::IoError> to_compact_text(const DesktopSettings& settings);

std::filesystem::path settings_path();

// A settings file larger than this is damaged: it is never read whole into memory.
inline constexpr std::uintmax_t kMaxSettingsFileBytes = 1024 * 1024;

// How the settings file read.
enum class FileState : std::uint8_t {
  absent,      // no file: the default record
  whole,       // every member read
  partial,     // read, but some keys were refused or required keys were missing: those took their defaults
  unreadable,  // could not be read or is not a JSON object: the default record
  too_large,   // over kMaxSettingsFileBytes: the default record
  directory,   // a directory stands in its place: the default record, and saves fail
};

// "absent", "whole", "partial", "unreadable", "too_large", "directory".
std::string_view to_string(FileState state);

struct LoadReport {
  DesktopSettings settings;
  FileState state = FileState::absent;
  // partial: the keys that took their defaults, in file order (missing required keys last).
  std::vector<std::string> reset_keys;
  // The first reader or I/O error, for the log.
  std::string detail;

  bool read_whole() const { return state == FileState::absent || state == FileState::whole; }
};

// Reads the file as load() does and says how it went; logs nothing and touches nothing.
LoadReport load_report();
// The record of a settings text, member by member (the file's reader).
LoadReport read_settings_text(std::string_view text);

DesktopSettings load();

// Before the file is replaced: a file that does not read whole (a directory aside) is renamed to
// "settings.json.unreadable-YYYYMMDD-HHMMSS" (UTC; "-2", "-3"… when taken), never over an earlier one.
// The new name, none when nothing needed keeping, or the rename's error.
std::expected<std::optional<std::filesystem::path>, storage::IoError> keep_damaged_file(
    const std::filesystem::path& path);

// Keeps a damaged file aside (keep_damaged_file) and writes the record; a file that could not be kept is
// not written over.
std::expected<void, storage::IoError> save(const DesktopSettings& settings);

// What the start found in the settings file when it did not read whole, for the window.
struct SettingsNotice {
  FileState state = FileState::partial;
  std::vector<std::string> reset_keys;
  std::filesystem::path path;                    // the settings file
  std::optional<std::filesystem::path> kept_as;  // where the damaged file now is; none when it stayed

  // {"state", "reset_keys", "path", "kept_as"}
  void write(storage::json::Writer& w) const;
};

struct StartupSettings {
  DesktopSettings settings;
  std::optional<SettingsNotice> notice;
};

// The start's read: load_report, a WARN line for each refused key and for a file that did not read, then a
// damaged file is kept aside and the record read is saved, so every later load() reads what the start uses.
StartupSettings load_at_start();

}  // namespace quorva::config
