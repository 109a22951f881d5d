#pragma once
// One active LoRA of the image model, as the settings keep it ("active_loras").

#include <string>

#include "storage/json.hpp"

namespace quorva::config {

struct ImageLoraBinding {
  std::string id;
  float weight = 1.0F;

  friend bool operator==(const ImageLoraBinding&, const ImageLoraBinding&) = default;

  void write(storage::json::Writer& w) const;
  // "id" required, "weight" 1.0 when missing, other keys ignored; a non-finite weight is refused.
  static storage::json::Result<ImageLoraBinding> read(const storage::json::Reader& rd,
                                                      const storage::json::Node& node);
};

}  // namespace quorva::config
