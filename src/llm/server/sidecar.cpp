#include "llm/server/sidecar.hpp"

namespace quorva::llm::server::sidecar {
namespace {

namespace json = storage::json;

constexpr std::string_view kFields[] = {
    "id",          "repo",         "family",         "size_bytes",        "mmproj_path",     "vision_embedded",
    "thinking_supported", "audio_supported", "user_label", "sampling_overrides", "runtime_overrides"};

constexpr json::StructSpec kSpec{"ModelSidecar", kFields, 11, 1};

}  // namespace

void ModelSidecar::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("repo").string_or_null(repo);
  w.key("family").string_or_null(family);
  w.key("size_bytes").unsigned_integer(size_bytes);
  w.key("mmproj_path").optional(mmproj_path, [](json::Writer& w, const std::filesystem::path& p) { w.string(p.native()); });
  w.key("vision_embedded").boolean(vision_embedded);
  w.key("thinking_supported").bool_or_null(thinking_supported);
  w.key("audio_supported").bool_or_null(audio_supported);
  w.key("user_label").string_or_null(user_label);
  w.key("sampling_overrides").optional(sampling_overrides, [](json::Writer& w, const SamplingConfig& c) { c.write(w); });
  w.key("runtime_overrides").optional(runtime_overrides, [](json::Writer& w, const RuntimeOverrides& o) { o.write(w); });
  w.end_object();
}

json::Result<ModelSidecar> ModelSidecar::read(const json::Reader& rd, const json::Node& node) {
  using json::assign;
  ModelSidecar s;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(s.id, rd.string(n));
      case 1: return assign(s.repo, rd.opt_string(n));
      case 2: return assign(s.family, rd.opt_string(n));
      case 3: return assign(s.size_bytes, rd.integer<std::uint64_t>(n));
      case 4: {
        auto p = rd.opt_string(n);
        if (!p) return p.error();
        s.mmproj_path = *p ? std::optional<std::filesystem::path>(std::move(**p)) : std::nullopt;
        return std::nullopt;
      }
      case 5: return assign(s.vision_embedded, rd.boolean(n));
      case 6: return assign(s.thinking_supported, rd.opt_boolean(n));
      case 7: return assign(s.audio_supported, rd.opt_boolean(n));
      case 8: return assign(s.user_label, rd.opt_string(n));
      case 9: return assign(s.sampling_overrides, rd.optional(n, [&](const json::Node& x) { return SamplingConfig::read(rd, x); }));
      case 10: return assign(s.runtime_overrides, rd.optional(n, [&](const json::Node& x) { return RuntimeOverrides::read(rd, x); }));
    }
    return std::nullopt;
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kSpec, *seen, {0})) return std::unexpected(*e);
  return s;
}

std::optional<std::string> encode_sidecar(const ModelSidecar& sidecar) {
  std::string text = json::to_pretty(sidecar);
  // The writer escapes control characters but passes other bytes through: invalid UTF-8 in any text
  // leaves invalid UTF-8 in the output.
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<ModelSidecar> decode_sidecar(std::string_view text) {
  auto record = json::from_text<ModelSidecar>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace quorva::llm::server::sidecar
