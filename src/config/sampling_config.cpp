/*
 * Writes and reads the generation settings as JSON. Four plain fields, temperature to max_tokens,
 * must be present when reading; the others are optional and stay unset when their key is missing.
 * Reading runs in two steps: read_struct fills the fields by their index in kFields and returns
 * the set of indexes it met, then require checks that set for the four.
 */
#include "config/sampling_config.hpp"

namespace quorva::config {
namespace {

namespace json = storage::json;

// The position of a name is the case number in read, so a new key belongs in both places at the
// same index, and a reordering here without one there would put values into the wrong fields.
constexpr std::string_view kFields[] = {
    "temperature",       "top_p",          "top_k",          "max_tokens",     "min_p",
    "repeat_penalty",    "presence_penalty", "frequency_penalty", "seed",      "mirostat",
    "mirostat_tau",      "mirostat_eta",   "dynatemp_range", "dynatemp_exponent", "top_n_sigma",
    "min_keep",          "penalty_last_n", "dry_multiplier", "dry_base",       "dry_allowed_length",
    "dry_penalty_last_n", "xtc_probability", "xtc_threshold", "stop",          "grammar"};

// 25 is the number of names above; 4 matches the leading names that read requires.
constexpr json::StructSpec kSpec{"SamplingConfig", kFields, 25, 4};

}  // namespace

void SamplingConfig::write(json::Writer& w) const {
  w.begin_object();
  w.key("temperature").f32(temperature);
  w.key("top_p").f32(top_p);
  w.key("top_k").unsigned_integer(top_k);
  w.key("max_tokens").unsigned_integer(max_tokens);
  w.key("min_p").f32_or_null(min_p);
  w.key("repeat_penalty").f32_or_null(repeat_penalty);
  w.key("presence_penalty").f32_or_null(presence_penalty);
  w.key("frequency_penalty").f32_or_null(frequency_penalty);
  w.key("seed").integer_or_null(seed);
  w.key("mirostat").integer_or_null(mirostat);
  w.key("mirostat_tau").f32_or_null(mirostat_tau);
  w.key("mirostat_eta").f32_or_null(mirostat_eta);
  w.key("dynatemp_range").f32_or_null(dynatemp_range);
  w.key("dynatemp_exponent").f32_or_null(dynatemp_exponent);
  w.key("top_n_sigma").f32_or_null(top_n_sigma);
  w.key("min_keep").integer_or_null(min_keep);
  w.key("penalty_last_n").integer_or_null(penalty_last_n);
  w.key("dry_multiplier").f32_or_null(dry_multiplier);
  w.key("dry_base").f32_or_null(dry_base);
  w.key("dry_allowed_length").integer_or_null(dry_allowed_length);
  w.key("dry_penalty_last_n").integer_or_null(dry_penalty_last_n);
  w.key("xtc_probability").f32_or_null(xtc_probability);
  w.key("xtc_threshold").f32_or_null(xtc_threshold);
  // An unset list becomes null and an empty list becomes an empty array, so the two stay distinct
  // in the text.
  w.key("stop").optional(stop, [](json::Writer& w, const std::vector<std::string>& list) { w.strings(list); });
  w.key("grammar").string_or_null(grammar);
  w.end_object();
}

json::Result<SamplingConfig> SamplingConfig::read(const json::Reader& rd, const json::Node& node) {
  using json::assign;
  SamplingConfig c;
  auto seen = json::read_struct(rd, node, kSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return assign(c.temperature, rd.f32(n));
      case 1: return assign(c.top_p, rd.f32(n));
      case 2: return assign(c.top_k, rd.integer<std::uint32_t>(n));
      case 3: return assign(c.max_tokens, rd.integer<std::uint32_t>(n));
      case 4: return assign(c.min_p, rd.opt_f32(n));
      case 5: return assign(c.repeat_penalty, rd.opt_f32(n));
      case 6: return assign(c.presence_penalty, rd.opt_f32(n));
      case 7: return assign(c.frequency_penalty, rd.opt_f32(n));
      // Signed and 64 bits wide, unlike the unsigned counts around it, so a negative seed keeps
      // its value through write and read.
      case 8: return assign(c.seed, rd.opt_integer<std::int64_t>(n));
      // The field is 8 bits wide, so 255 is the largest value it can hold.
      case 9: return assign(c.mirostat, rd.opt_integer<std::uint8_t>(n));
      case 10: return assign(c.mirostat_tau, rd.opt_f32(n));
      case 11: return assign(c.mirostat_eta, rd.opt_f32(n));
      case 12: return assign(c.dynatemp_range, rd.opt_f32(n));
      case 13: return assign(c.dynatemp_exponent, rd.opt_f32(n));
      case 14: return assign(c.top_n_sigma, rd.opt_f32(n));
      case 15: return assign(c.min_keep, rd.opt_integer<std::uint32_t>(n));
      case 16: return assign(c.penalty_last_n, rd.opt_integer<std::int32_t>(n));
      case 17: return assign(c.dry_multiplier, rd.opt_f32(n));
      case 18: return assign(c.dry_base, rd.opt_f32(n));
      case 19: return assign(c.dry_allowed_length, rd.opt_integer<std::uint32_t>(n));
      case 20: return assign(c.dry_penalty_last_n, rd.opt_integer<std::int32_t>(n));
      case 21: return assign(c.xtc_probability, rd.opt_f32(n));
      case 22: return assign(c.xtc_threshold, rd.opt_f32(n));
      case 23: return assign(c.stop, rd.optional(n, [&](const json::Node& x) { return rd.string_list(x); }));
      case 24: return assign(c.grammar, rd.opt_string(n));
    }
    return std::nullopt;
  });
  if (!seen) return std::unexpected(seen.error());
  // Only the seen set can tell a missing key from one that held 0, as both leave the field at its
  // initial 0. For example, an object with just temperature 0 has bit 0 set but fails here,
  // because top_p, index 1, was not met.
  if (auto e = json::require(rd, node, kSpec, *seen, {0, 1, 2, 3})) return std::unexpected(*e);
  return c;
}

}  // namespace quorva::config
