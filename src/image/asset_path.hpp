#pragma once
// The image side's on-disk layout: where models, LoRAs, outputs and runner programs live, asset ids from
// download references and back to files, which hub references may be installed, where each model's sidecars
// sit, and the runner program search. No operation here returns an error: a file-system failure shows as an
// empty list or none.
//
// Models and LoRAs live in the download folders of the settings when those are set, else in
// <app data>/image/{models,loras}; every image path goes through image_models_dir and loras_dir, so what an
// install writes is what the listings show. Changing the setting moves no file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace quorva::image::asset_path {

inline constexpr std::array<std::string_view, 4> kModelExtensions{"safetensors", "ckpt", "gguf", "bin"};
inline constexpr std::array<std::string_view, 3> kLoraExtensions{"safetensors", "pt", "bin"};

// Each returns its directory after creating it (a failure is ignored).
std::filesystem::path image_dir();
std::filesystem::path image_models_dir(const config::DownloadPaths& paths);
std::filesystem::path loras_dir(const config::DownloadPaths& paths);
std::filesystem::path image_outputs_dir();
std::filesystem::path image_runner_dir();

struct ScannedAsset {
  std::string id;      // the file stem
  std::string name;    // the same stem
  std::string format;  // lower-case extension
  std::uint64_t size_bytes = 0;
  friend bool operator==(const ScannedAsset&, const ScannedAsset&) = default;
};

// Regular files (links followed) whose lower-cased extension is listed, sorted by name byte-wise.
std::vector<ScannedAsset> scan_assets(const std::filesystem::path& dir, std::span<const std::string_view> extensions);
// The first regular file in listing order whose stem equals `id` exactly and whose extension is listed.
std::optional<std::filesystem::path> resolve_asset_path(const std::filesystem::path& dir,
                                                        std::span<const std::string_view> extensions,
                                                        std::string_view id);
std::optional<std::filesystem::path> resolve_image_model_path(const config::DownloadPaths& paths, std::string_view id);
std::optional<std::filesystem::path> resolve_lora_path(const config::DownloadPaths& paths, std::string_view id);

// *.vae.pt, *.vae.safetensors and *.vae.ckpt beside the model (any letter case), sorted.
std::vector<std::filesystem::path> sibling_vae_files(const std::filesystem::path& model_path);
// The regular files directly in `dir`, in directory order; a folder that cannot be read lists what was read.
std::vector<std::filesystem::path> regular_files_in(const std::filesystem::path& dir);
bool is_vae_file_name(std::string_view file_name);

// ASCII letters, digits, "-", "." and "_" kept, every other character one "-", cut to 200 bytes.
std::string sanitize_asset_id(std::string_view text);
// A hub install reference "owner/repo:path/file.ext": the trimmed reference, or none.
std::optional<std::string> validate_asset_ref(std::string_view reference, std::span<const std::string_view> extensions);
// Where a hub install of `reference` is written: the download folder joined with the sanitised reference
// and the file's extension as written.
std::optional<std::filesystem::path> target_path_for_ref(const config::DownloadPaths& paths, std::string_view reference,
                                                         bool is_lora);

// Sidecars beside a model file, named after its stem ("model" when it has none that is UTF-8).
std::filesystem::path user_defaults_path(const std::filesystem::path& model_path);
std::filesystem::path civitai_sidecar_path(const std::filesystem::path& model_path);
std::filesystem::path image_overrides_path(const std::filesystem::path& model_path);

namespace find_runner_binaries {
// Appends every file named "sd-cli" or "sd" (ASCII case-insensitive) found in `dir` and the directories
// below it down to `max_depth` levels.
void walk(const std::filesystem::path& dir, std::uint32_t depth, std::uint32_t max_depth,
          std::vector<std::filesystem::path>& out);
}  // namespace find_runner_binaries

}  // namespace quorva::image::asset_path
