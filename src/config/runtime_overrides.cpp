/*
 * Writes and reads the pinned launch settings as JSON. kFields links the two directions:
 * read_struct reports a member by its index there, and the switch in read picks the field and its
 * type from that number. No key is required, so an empty object gives a record with nothing set.
 */
#include "config/runtime_overrides.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;

// The order must match the case numbers in read. A name inserted at the front, for example, would
// make gpu_layers index 2 and send its number to gpu_offload_auto, which is read as a boolean.
constexpr std::string_view kFields[] = {
    "context_length", "gpu_layers",     "gpu_offload_auto", "cpu_threads",     "eval_batch_size",
    "max_concurrent", "flash_attention", "keep_in_memory",  "unified_kv_cache", "rope_freq_base",
    "rope_freq_scale", "tensor_split",  "gpu_devices"};

constexpr json::StructSpec kSpec{"RuntimeOverrides", kFields, 13, 0};

}  // namespace

void RuntimeOverrides::write(json::Writer& w) const {
  w.begin_object();
  // An unset field is still written, as null, so the object has all 13 keys in the order of
  // kFields.
  w.key("context_length").integer_or_null(context_length);
  w.key("gpu_layers").integer_or_null(gpu_layers);
  w.key("gpu_offload_auto").bool_or_null(gpu_offload_auto);
  w.key("cpu_threads").integer_or_null(cpu_threads);
  w.key("eval_batch_size").integer_or_null(eval_batch_size);
  w.key("max_concurrent").integer_or_null(max_concurrent);
  w.key("flash_attention").bool_or_null(flash_attention);
  w.key("keep_in_memory").bool_or_null(keep_in_memory);
  w.key("unified_kv_cache").bool_or_null(unified_kv_cache);
  w.key("rope_freq_base").f32_or_null(rope_freq_base);
  w.key("rope_freq_scale").f32_or_null(rope_freq_scale);
  w.key("tensor_split").string_or_null(tensor_split);
  w.key("gpu_devices").string_or_null(gpu_devices);
  w.end_object();
}

json::Result<RuntimeOverrides> RuntimeOverrides::read(const json::Reader& rd, const json::Node& node) {
  using json::assign;
  RuntimeOverrides o;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(o.context_length, rd.opt_integer<std::uint32_t>(n));
      case 1: return assign(o.gpu_layers, rd.opt_integer<std::uint32_t>(n));
      case 2: return assign(o.gpu_offload_auto, rd.opt_boolean(n));
      case 3: return assign(o.cpu_threads, rd.opt_integer<std::uint32_t>(n));
      case 4: return assign(o.eval_batch_size, rd.opt_integer<std::uint32_t>(n));
      case 5: return assign(o.max_concurrent, rd.opt_integer<std::uint32_t>(n));
      case 6: return assign(o.flash_attention, rd.opt_boolean(n));
      case 7: return assign(o.keep_in_memory, rd.opt_boolean(n));
      case 8: return assign(o.unified_kv_cache, rd.opt_boolean(n));
      case 9: return assign(o.rope_freq_base, rd.opt_f32(n));
      case 10: return assign(o.rope_freq_scale, rd.opt_f32(n));
      case 11: return assign(o.tensor_split, rd.opt_string(n));
      case 12: return assign(o.gpu_devices, rd.opt_string(n));
    }
    return std::nullopt;
  });
  // A refused member fails the whole record, and the partly filled o is dropped.
  if (!seen) return std::unexpected(seen.error());
  return o;
}

}  // namespace quorva::config
