#include "llm/model_info.hpp"

#include <bit>
#include <tuple>

namespace quorva::llm {

bool operator==(const ModelInfo& a, const ModelInfo& b) {
  auto tie = [](const ModelInfo& m) {
    return std::tie(m.id, m.name, m.family, m.context_window, m.quantization, m.size_bytes, m.active,
                    m.vision_supported, m.reasoning_supported, m.audio_supported, m.layer_count,
                    m.multimodal_capable, m.mmproj_present, m.repo, m.header_readable, m.incomplete,
                    m.unreadable_reason, m.file_name);
  };
  return std::bit_cast<std::uint32_t>(a.parameters_billions) == std::bit_cast<std::uint32_t>(b.parameters_billions) &&
         tie(a) == tie(b);
}

void ModelInfo::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("family").string(family);
  w.key("parameters_billions").f32(parameters_billions);
  w.key("context_window").unsigned_integer(context_window);
  w.key("quantization").string(quantization);
  w.key("size_bytes").unsigned_integer(size_bytes);
  w.key("active").boolean(active);
  w.key("vision_supported").boolean(vision_supported);
  w.key("reasoning_supported").boolean(reasoning_supported);
  w.key("audio_supported").boolean(audio_supported);
  w.key("layer_count").unsigned_integer(layer_count);
  w.key("multimodal_capable").boolean(multimodal_capable);
  w.key("mmproj_present").boolean(mmproj_present);
  if (repo) w.key("repo").string(*repo);
  if (!header_readable) w.key("header_readable").boolean(false);
  if (incomplete) w.key("incomplete").boolean(true);
  if (unreadable_reason) w.key("unreadable_reason").string(*unreadable_reason);
  w.key("file_name").string(file_name);
  w.end_object();
}

}  // namespace quorva::llm
