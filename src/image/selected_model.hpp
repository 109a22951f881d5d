#pragma once
// The model a generation runs on, as its request is completed for it.

#include <filesystem>
#include <optional>
#include <string>

#include "image/format.hpp"

namespace quorva::image::presets {

struct SelectedModel {
  std::string id;
  std::filesystem::path path;
  std::optional<std::string> base_model;
  format::ImageModelKind kind = format::ImageModelKind::Other;
  friend bool operator==(const SelectedModel&, const SelectedModel&) = default;
};

}  // namespace quorva::image::presets
