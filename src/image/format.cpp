/*
 * Matches labels and file names against fixed lists of lower-case markers. infer_model_kind asks
 * the base-model label first and turns to the name only when the label gives no verdict; in both,
 * the order of the tests decides which kind wins when several markers fit. The marker tests expect
 * lower-case input, so ascii_lower has to run first. Id comparison is separate and rests on
 * strip_ext.
 */
#include "image/format.hpp"

#include <array>

#include "diagnostics/text.hpp"

namespace quorva::image::format {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view to_string(ImageModelKind kind) {
  switch (kind) {
    case ImageModelKind::StableDiffusion: return "stable_diffusion";
    case ImageModelKind::StableDiffusionXl: return "stable_diffusion_xl";
    case ImageModelKind::Flux: return "flux";
    case ImageModelKind::Other: break;
  }
  return "other";
}

void write(storage::json::Writer& w, ImageModelKind kind) { w.string(to_string(kind)); }

bool is_flux_base_model_label(std::string_view label) {
  static constexpr std::array<std::string_view, 13> kLabels{
      "flux",       "flux.1 d",  "flux.1 s",   "flux.1-d",     "flux.1-s",      "flux 1 d",      "flux 1 s",
      "flux dev",   "flux1 dev", "flux.1 dev", "flux schnell", "flux1 schnell", "flux.1 schnell"};
  for (auto l : kLabels)
    if (label == l) return true;
  return false;
}

bool has_strong_flux_filename(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 8> kMarks{"flux1-dev", "flux1-schnell", "flux.1-dev", "flux.1-schnell",
                                                          "flux1dev",  "flux1schnell",  "flux-dev",   "flux-schnell"};
  for (auto m : kMarks)
    if (contains(lower_name, m)) return true;
  return false;
}

std::optional<ImageModelKind> infer_model_kind_from_base_model(const std::optional<std::string>& base_model) {
  if (!base_model) return std::nullopt;
  const std::string label = ascii_lower(diagnostics::text::trim(*base_model));
  if (label.empty()) return std::nullopt;
  if (is_flux_base_model_label(label)) return ImageModelKind::Flux;
  // "pony" and "illustrious" have to be named because they contain no "xl" for the last test below
  // to find.
  for (std::string_view n : {"pony", "illustrious", "sdxl", "sd xl"})
    if (contains(label, n)) return ImageModelKind::StableDiffusionXl;
  for (std::string_view n : {"sd 1.5", "sd1.5", "sd 1.x", "stable diffusion 1"})
    if (contains(label, n)) return ImageModelKind::StableDiffusion;
  if (contains(label, "xl")) return ImageModelKind::StableDiffusionXl;
  // An unlisted label such as "custom" is no verdict rather than Other, so infer_model_kind can
  // still judge the name.
  return std::nullopt;
}

ImageModelKind infer_model_kind(std::string_view name, const std::optional<std::string>& base_model) {
  if (auto verdict = infer_model_kind_from_base_model(base_model)) return *verdict;
  const std::string lower = ascii_lower(name);
  if (has_strong_flux_filename(lower)) return ImageModelKind::Flux;
  // Tested before "sd": "sdxl-base" contains both and would otherwise come out as StableDiffusion.
  if (contains(lower, "xl")) return ImageModelKind::StableDiffusionXl;  // "sdxl" included
  if (contains(lower, "sd") || contains(lower, "stable-diffusion")) return ImageModelKind::StableDiffusion;
  return ImageModelKind::Other;
}

std::string strip_ext(std::string_view name) {
  std::string_view last = name;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) last = name.substr(slash + 1);
  // With "dir/" the last component is empty, so the whole input comes back.
  if (last.empty() || last == "." || last == "..") return std::string(name);
  std::string_view stem = last;
  // A dot at position 0 does not start an extension: ".cache" stays whole, while "a.b.pt" becomes
  // "a.b".
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) stem = last.substr(0, dot);
  if (stem.empty() || !diagnostics::text::is_valid_utf8(stem)) return std::string(name);
  return std::string(stem);
}

bool image_model_id_matches(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string sb = strip_ext(b);
  // Covers a bare id with a dot of its own: "foo.v1" equals the stem of "foo.v1.safetensors" here,
  // while stripping both would compare "foo" with "foo.v1".
  if (a == sb) return true;
  return strip_ext(a) == sb;
}

}  // namespace quorva::image::format
