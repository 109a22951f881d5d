/*
 * Turns an ImageLoraBinding into a JSON object and back. Reading hands each recognised member to a
 * callback by its position in kLoraFields, then checks that id was among them.
 */
#include "config/image_lora_binding.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;

constexpr std::string_view kLoraFields[] = {"id", "weight"};
constexpr json::StructSpec kLoraSpec{"ImageLoraBinding", kLoraFields, 2, 1};

}  // namespace

void ImageLoraBinding::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("weight").f32(weight);
  w.end_object();
}

json::Result<ImageLoraBinding> ImageLoraBinding::read(const json::Reader& rd, const json::Node& node) {
  ImageLoraBinding b;
  auto seen = json::read_struct(rd, node, kLoraSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    if (i == 0) return json::assign(b.id, rd.string(n));
    return json::assign(b.weight, rd.f32(n));
  });
  if (!seen) return std::unexpected(seen.error());
  // Only index 0, id, must be present; without weight the field keeps its initial 1.0.
  if (auto e = json::require(rd, node, kLoraSpec, *seen, {0})) return std::unexpected(*e);
  return b;
}

}  // namespace quorva::config
