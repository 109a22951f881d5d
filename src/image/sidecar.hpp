#pragma once
// The three small files beside each image model: the user's generation defaults (".quorva-defaults.json"),
// the catalog metadata (".quorva-meta.json") and the user's overrides (".image_overrides.json"); and the two
// guards of a catalog download (its URL, its file name).
//
// Readers are silent: a model that is not installed, a missing, unreadable or unparsable file gives absent
// (overrides of an installed model: an empty record). Writers replace the whole file through a temporary of
// their own beside it, so concurrent writers never share one, and report file-system failures. Nothing logs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "civitai/endpoints.hpp"
#include "civitai/sidecar.hpp"
#include "config/settings.hpp"
#include "image/endpoints.hpp"
#include "image/state/types.hpp"
#include "storage/io_error.hpp"
#include "storage/json.hpp"

namespace quorva::image::sidecar {

using civitai::sidecar::CivitaiRecommended;

struct CivitaiSidecar {
  std::uint64_t civitai_version_id = 0;
  std::uint64_t civitai_model_id = 0;
  std::optional<std::string> base_model;  // written only when set
  std::optional<std::string> model_name;  // written only when set
  // Always written; a record without values (all keys null) stands for "none recommended".
  CivitaiRecommended recommended;
  // The download was installed on its size alone: the catalog published no digest to check it against.
  // Written ("unverified": true) only when set.
  bool unverified = false;

  friend bool operator==(const CivitaiSidecar&, const CivitaiSidecar&) = default;
  void write(storage::json::Writer& w) const;
  static storage::json::Result<CivitaiSidecar> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct LoraStackEntry {
  std::string lora_id;
  float strength = 1.0F;  // a value that is not finite as f32 fails the read
  friend bool operator==(const LoraStackEntry&, const LoraStackEntry&) = default;
  void write(storage::json::Writer& w) const;
  static storage::json::Result<LoraStackEntry> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct ImageModelOverrides {
  std::optional<std::string> sampler;
  std::optional<std::uint32_t> steps;
  std::optional<float> cfg_scale;  // a value that is not finite as f32 fails the read
  std::optional<std::string> vae_override;
  std::optional<std::uint32_t> clip_skip;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> negative_prompt;
  std::vector<LoraStackEntry> lora_stacks;  // left out when empty

  friend bool operator==(const ImageModelOverrides&, const ImageModelOverrides&) = default;
  // Unset fields are left out: nothing set is "{}".
  void write(storage::json::Writer& w) const;
  static storage::json::Result<ImageModelOverrides> read(const storage::json::Reader& rd,
                                                         const storage::json::Node& node);
};

// Models are named by id (their file stem) in the image-model folder of `paths`.
std::optional<state::ImageGenerationDefaults> read_user_defaults(const config::DownloadPaths& paths,
                                                                 std::string_view model_id);
// None removes the file (a missing file counts as removed).
std::expected<void, storage::IoError> write_user_defaults(const config::DownloadPaths& paths, std::string_view model_id,
                                                          const std::optional<state::ImageGenerationDefaults>& defaults);
std::optional<CivitaiSidecar> read_civitai_sidecar_for_model(const config::DownloadPaths& paths,
                                                             std::string_view model_id);
std::optional<CivitaiRecommended> read_recommended_settings(const config::DownloadPaths& paths,
                                                            std::string_view model_id);
// The image model's catalog base model; only when the model has no catalog sidecar, the LoRA's of that id.
// Absent when empty after trimming.
std::optional<std::string> read_base_model(const config::DownloadPaths& paths, std::string_view asset_id);
// The same readers given the file's path instead of its id (a listing already holds the path; sidecar names
// depend only on the folder and the stem, so the result is the same).
std::optional<state::ImageGenerationDefaults> read_user_defaults_at(const std::filesystem::path& model_path);
std::optional<CivitaiSidecar> read_civitai_sidecar_at(const std::filesystem::path& asset_path);
// read_base_model with the image model's and the LoRA's files already located (none: not installed).
std::optional<std::string> read_base_model_at(const std::optional<std::filesystem::path>& model_path,
                                              const std::optional<std::filesystem::path>& lora_path);
// Given the asset's file path (a model or a LoRA just downloaded).
std::expected<void, storage::IoError> write_civitai_sidecar(const std::filesystem::path& asset_path,
                                                            const CivitaiSidecar& sidecar);
// Absent when the model is not installed; an empty record when its file is missing or bad.
std::optional<ImageModelOverrides> read_image_model_overrides(const config::DownloadPaths& paths,
                                                              std::string_view model_id);
std::expected<void, storage::IoError> write_image_model_overrides(const config::DownloadPaths& paths,
                                                                  std::string_view model_id,
                                                                  const ImageModelOverrides& overrides);

// At most 2048 bytes, no control character, no userinfo, and either the origin of a catalog download host
// of `places`, or https on a host under the catalog's content network domain.
bool is_safe_civitai_url(std::string_view url, const Endpoints& places);
// The trimmed name, or absent when it is empty, longer than 256 bytes, or holds "..", "/", "\" or a control.
std::optional<std::string> sanitize_civitai_filename(std::string_view name);

// The whole file, or absent when it is not a regular file or cannot be read (shared by the sidecar readers).
std::optional<std::string> read_sidecar_text(const std::filesystem::path& path);
// Writes `text` to `target` through a temporary name of its own beside it (shared by the sidecar writers).
std::expected<void, storage::IoError> write_sidecar_text(const std::filesystem::path& target, std::string_view text);
// The error of a writer whose model is not installed: "image model not found".
storage::IoError model_not_found_error();

// Catalog lookups by file digest. They log; the readers and writers above do not.

inline constexpr std::string_view kLogTarget = "quorva_desktop_lib::image::sidecar";

// Whether and where a lookup may ask the catalog: the settings' civitai_api_enabled and the catalog's places.
struct CatalogLookup {
  bool enabled = true;
  civitai::Endpoints endpoints;
  static CatalogLookup from_settings(const config::DesktopSettings& settings);
};

// 64 lower-case hex digits of the file's SHA-256, read in 256 KiB pieces into one buffer on the blocking pool.
boost::asio::awaitable<std::expected<std::string, storage::IoError>> sha256_hex_of_file(std::filesystem::path path);
std::expected<std::string, storage::IoError> sha256_hex_of_file_blocking(const std::filesystem::path& path);

// Finds the file in the catalog by its digest and writes its catalog sidecar: true when written, false when
// nothing was (catalog off, unknown file, catalog error, no model id), an error when the file cannot be read
// or the sidecar cannot be written.
boost::asio::awaitable<std::expected<bool, storage::IoError>> maybe_write_civitai_sidecar_for(
    std::filesystem::path path, CatalogLookup lookup);

// Start-up repair: every catalog-installed model and LoRA ("civitai-" names) whose sidecar is missing or has
// no model name is looked up, one file at a time.
boost::asio::awaitable<void> backfill_missing_civitai_sidecars(config::DownloadPaths paths, CatalogLookup lookup);

}  // namespace quorva::image::sidecar
