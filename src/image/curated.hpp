#pragma once
// The built-in list of recommended image checkpoints from the catalog, one per supported family.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "civitai/endpoints.hpp"
#include "image/format.hpp"
#include "storage/json.hpp"

namespace quorva::image::curated {

struct CuratedImageModel {
  std::string id;
  std::string display_name;
  format::ImageModelKind family = format::ImageModelKind::Other;
  std::string asset_ref;  // "civitai://<number>/<number>"
  std::uint64_t size_bytes = 0;
  std::uint8_t min_vram_gb = 0;
  std::string description;
  std::optional<std::string> license;              // null when absent
  std::optional<std::uint64_t> civitai_model_id;  // left out when absent
  std::optional<std::string> thumbnail_url;        // left out when absent
  std::optional<std::string> category_arch;        // left out when absent

  friend bool operator==(const CuratedImageModel&, const CuratedImageModel&) = default;
  void write(storage::json::Writer& w) const;
};

// The five entries, always in the same order; their previews on the image host of `places`.
std::vector<CuratedImageModel> list(const civitai::Endpoints& places = {});

}  // namespace quorva::image::curated
