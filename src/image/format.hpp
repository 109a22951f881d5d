#pragma once
// Which architecture an image model file belongs to (from the catalog's base-model label, else the file
// name), and comparisons of model ids with and without their file extension.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/json.hpp"

namespace quorva::image::format {

enum class ImageModelKind : std::uint8_t { StableDiffusion, StableDiffusionXl, Flux, Other };

// "stable_diffusion", "stable_diffusion_xl", "flux", "other".
std::string_view to_string(ImageModelKind kind);
void write(storage::json::Writer& w, ImageModelKind kind);

ImageModelKind infer_model_kind(std::string_view name, const std::optional<std::string>& base_model);
// Absent: the label gives no verdict.
std::optional<ImageModelKind> infer_model_kind_from_base_model(const std::optional<std::string>& base_model);
// Whole-text comparison; the caller trims and lower-cases.
bool is_flux_base_model_label(std::string_view label);
// Substring tests on a name the caller has lower-cased.
bool has_strong_flux_filename(std::string_view lower_name);
bool image_model_id_matches(std::string_view a, std::string_view b);
// The last path component without its last extension; the input unchanged when there is no such stem.
std::string strip_ext(std::string_view name);

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace quorva::image::format
