#pragma once
// How each family of image model wants its prompt written: the style table, the row for an image model, the
// style section of the language model's system prompt, and the cleaning of the language model's answer
// into one prompt. Static data and pure functions (the cleaning writes one debug line).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "image/format.hpp"

namespace quorva::image::prompt_styles {

using format::ImageModelKind;

struct PromptStyle {
  std::optional<std::string_view> avoid_example;
  std::string_view label;         // shown to the phone as the display name
  std::string_view match_needle;  // lower case; empty never matches an id
  std::string_view family;        // "sdxl", "pony", "flux", "sd3", "sd15", "other"
  std::string_view guidance;
  std::string_view good_example;
  // Named to the language model and removed from its answer.
  std::span<const std::string_view> disliked_tokens;
  std::uint32_t soft_cap_chars = 0;  // advisory, only told to the language model
  bool tag_style = false;
  bool prose_style = false;
};

inline constexpr std::size_t kPromptStyleCount = 16;
// In resolution order: the first row whose needle occurs in the id wins. The last row is the fallback.
extern const std::array<PromptStyle, kPromptStyleCount> PROMPT_STYLES;

// By the id's needles first, then by the kind, then by the base-model label; the last row when nothing
// matches.
const PromptStyle& resolve_with_base_model(const std::optional<std::string>& model_id,
                                           std::optional<ImageModelKind> kind,
                                           const std::optional<std::string>& base_model);

// The base text trimmed, then the row's style section for a language model of `llm_family`.
std::string compose_system_prompt(std::string_view base, const PromptStyle& style, std::string_view llm_family);

// One prompt out of the answer: fences, a leading label, quotes, numbering, bullets and markdown gone, lines
// joined with ", ", the disliked tokens removed. No length cap.
std::string sanitise(std::string_view raw, std::span<const std::string_view> disliked_tokens);

}  // namespace quorva::image::prompt_styles
