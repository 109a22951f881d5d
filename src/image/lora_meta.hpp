#pragma once
// The catalog's description of a LoRA, kept beside the LoRA file (".quorva-lora-meta.json"): catalog ids,
// base architecture, trigger words, sample prompts, a plain-text description, tags and the model's name.
// The catalog's raw text is cleaned (cooked) before it is stored, so the window and phones show it as is.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "civitai/asset.hpp"
#include "config/settings.hpp"
#include "image/sidecar.hpp"
#include "storage/io_error.hpp"
#include "storage/json.hpp"

namespace quorva::image::lora_meta {

inline constexpr std::size_t kMaxSamplePrompts = 3;
inline constexpr std::size_t kMaxSamplePromptChars = 2000;
inline constexpr std::size_t kMaxDescriptionChars = 4000;
inline constexpr std::size_t kMaxTags = 20;

struct LoraSidecar {
  std::uint64_t civitai_model_id = 0;  // 0: the catalog named none
  std::uint64_t civitai_version_id = 0;
  std::string base_arch;
  std::vector<std::string> trigger_words;
  std::vector<std::string> sample_prompts;
  std::string description;
  std::vector<std::string> tags;
  std::string model_name;

  friend bool operator==(const LoraSidecar&, const LoraSidecar&) = default;
  // Every key, always.
  void write(storage::json::Writer& w) const;
  // The two ids required; the other keys may be missing (empty) but not null or of another type.
  static storage::json::Result<LoraSidecar> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

// The catalog's model-version record, as far as the LoRA metadata reads it.
struct RawLoraVersion {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> model_id;  // "modelId"
  std::optional<std::string> base_model;  // "baseModel"
  std::vector<std::string> trained_words;  // "trainedWords": missing is empty, null fails
  std::optional<std::string> description;  // HTML
  std::vector<civitai::asset::RawLoraImage> images;  // missing is empty, null fails

  static storage::json::Result<RawLoraVersion> read(const storage::json::Reader& rd, const storage::json::Node& node);
};

struct CookedLoraVersion {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> model_id;
  std::vector<std::string> trigger_words;
  std::vector<std::string> sample_prompts;
  std::optional<std::string> base_model;
  std::optional<std::string> description;
  friend bool operator==(const CookedLoraVersion&, const CookedLoraVersion&) = default;
};

std::filesystem::path lora_meta_path_for(const std::filesystem::path& lora_path);
// Absent when the LoRA is not installed or its file is missing, unreadable or unparsable; silent.
std::optional<LoraSidecar> read_lora_sidecar(const config::DownloadPaths& paths, std::string_view lora_id);
// The same, given the LoRA file's path.
std::optional<LoraSidecar> read_lora_sidecar_at(const std::filesystem::path& lora_path);
std::expected<void, storage::IoError> write_lora_sidecar(const std::filesystem::path& lora_path,
                                                         const LoraSidecar& sidecar);

CookedLoraVersion cook_version(RawLoraVersion version);
// The description steps alone: markup removed, entities decoded, white space folded, trimmed, cut.
std::string cook_description(std::string_view html);

// The sidecar of a cooked version and, when it was fetched, the catalog's model record (tags trimmed, empty
// ones and ones with a control character dropped, the first 20 kept; the name trimmed).
LoraSidecar sidecar_from(const CookedLoraVersion& version, const civitai::asset::RawLoraModel* model);

// Catalog lookups by file digest (they log).

inline constexpr std::string_view kLogTarget = "quorva_desktop_lib::image::lora_meta";

// The version holding a file of this digest, cooked; none for a malformed digest, an unknown file or any
// catalog failure.
boost::asio::awaitable<std::optional<CookedLoraVersion>> fetch_version_meta_by_hash(std::string digest,
                                                                                   civitai::Endpoints endpoints);
// The model record's tags and name; none on any failure.
boost::asio::awaitable<std::optional<civitai::asset::RawLoraModel>> fetch_model_meta(std::uint64_t model_id,
                                                                                    civitai::Endpoints endpoints);

// Finds the LoRA in the catalog by its digest and writes its LoRA sidecar: true when written, false when
// nothing was, an error when the file cannot be read or the sidecar cannot be written.
boost::asio::awaitable<std::expected<bool, storage::IoError>> maybe_write_lora_sidecar_for(
    std::filesystem::path lora_path, sidecar::CatalogLookup lookup);

// Start-up repair: every LoRA whose sidecar is missing, unreadable or without a model name is looked up,
// one at a time, in listing order.
boost::asio::awaitable<void> backfill_missing_lora_sidecars(config::DownloadPaths paths,
                                                            sidecar::CatalogLookup lookup);

}  // namespace quorva::image::lora_meta
