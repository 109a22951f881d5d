#include "image/prompt_styles.hpp"

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "image/anti_leak.hpp"
#include "llm/iterative_tool_calling.hpp"

namespace quorva::image::prompt_styles {

namespace {

using diagnostics::text::trim;
using diagnostics::text::trim_start;

constexpr std::array<std::string_view, 8> kListA{"masterpiece", "best quality", "ultra detailed", "highly detailed",
                                                 "8k",          "4k",           "absurdres",      "highres"};
constexpr std::span<const std::string_view> kListB{kListA.data(), 6};
constexpr std::span<const std::string_view> kNoTokens{};

}  // namespace

const std::array<PromptStyle, kPromptStyleCount> PROMPT_STYLES{{
    // Row 0
    PromptStyle{
        .avoid_example = std::string_view("masterpiece, best quality, ultra detailed, 8k, fox, snow"),
        .label = "SDXL Turbo",
        .match_needle = "sdxl-turbo",
        .family = "sdxl",
        .guidance = "Brief 1-2 sentence visual description. No quality boilerplate. Few-step distilled checkpoint — keep it punchy and concrete.",
        .good_example = "A red fox on a snowy mountain ridge at sunset, warm rim light",
        .disliked_tokens = kListA,
        .soft_cap_chars = 150,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 1
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "SDXL Turbo",
        .match_needle = "sd_xl_turbo",
        .family = "sdxl",
        .guidance = "Brief 1-2 sentence visual description. No quality boilerplate.",
        .good_example = "A misty harbour at dawn, fishing boats, soft warm light",
        .disliked_tokens = kListB,
        .soft_cap_chars = 150,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 2
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "SDXL Lightning",
        .match_needle = "sdxl-lightning",
        .family = "sdxl",
        .guidance = "Brief 1-2 sentence visual description. Distilled few-step checkpoint — avoid quality boilerplate.",
        .good_example = "A quiet library lit by golden hour, dust motes in the air",
        .disliked_tokens = kListB,
        .soft_cap_chars = 180,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 3
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "SDXL Base 1.0",
        .match_needle = "stable-diffusion-xl-base-1.0",
        .family = "sdxl",
        .guidance = "Comma-separated tags / short clauses, NOT a sentence. Always open with `(masterpiece:1.2), (best quality:1.3), (detailed:1.2)` then the subject, then style/lighting/composition tags. Use parenthesised weights `(token:1.1)` to emphasise. Faces benefit from `detailed face, detailed eyes`.",
        .good_example = "(masterpiece:1.2), (best quality:1.3), (detailed:1.2), portrait of a calm woman, head and shoulders, soft window light, detailed face, detailed eyes, painterly, 35mm film grain, shallow depth of field, (sharp focus:1.1)",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 400,
        .tag_style = true,
        .prose_style = false,
    },
    // Row 4
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "SDXL",
        .match_needle = "sdxl",
        .family = "sdxl",
        .guidance = "Comma-separated tags / short clauses, NOT a sentence. Open with `(masterpiece:1.2), (best quality:1.3), (detailed:1.2)`, then the subject, then style / lighting / composition. Use `(token:1.1)` weights to emphasise. Faces want `detailed face, detailed eyes`.",
        .good_example = "(masterpiece:1.2), (best quality:1.3), (detailed:1.2), cozy cabin in autumn forest, warm light through windows, volumetric lighting, cinematic, painterly, (sharp focus:1.1)",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 400,
        .tag_style = true,
        .prose_style = false,
    },
    // Row 5
    PromptStyle{
        .avoid_example = std::string_view("A beautiful woman with flowing black hair and intense green eyes in soft cinematic lighting."),
        .label = "Pony Diffusion",
        .match_needle = "pony",
        .family = "pony",
        .guidance = "Comma-separated Pony score tags and short visual tags, NOT prose. Open with `score_9, score_8_up, score_7_up`, then subject, framing, visible traits, lighting, style, and source tags when useful. Use natural-person portrait tags for realistic avatars; avoid long sentences.",
        .good_example = "score_9, score_8_up, score_7_up, portrait, beautiful woman, flowing black hair, green eyes, full lips, soft cinematic lighting, natural palette, detailed face, detailed eyes, head and shoulders, realistic",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 350,
        .tag_style = true,
        .prose_style = false,
    },
    // Row 6
    PromptStyle{
        .avoid_example = std::string_view("masterpiece, best quality, 1girl, chef, apron"),
        .label = "Flux.1 Schnell",
        .match_needle = "flux1-schnell",
        .family = "flux",
        .guidance = "Single natural-language paragraph, ~3-5 sentences. Concrete details over tag-soup. Few-step distilled — be direct.",
        .good_example = "A cinematic portrait of a young chef in a sunlit kitchen, soft shadows from a window on the left. She wears a white apron with flour smudges and looks down at a bowl of dough she is kneading. The warm afternoon light catches strands of her brown hair.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 400,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 7
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Flux.1 Schnell",
        .match_needle = "flux.1-schnell",
        .family = "flux",
        .guidance = "Single natural-language paragraph. Few-step distilled — be direct.",
        .good_example = "A coastal village at sunset, lanterns starting to glow on the wooden pier, two fishing boats moored alongside. Long warm shadows, soft cyan sky.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 400,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 8
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Flux.1 Dev",
        .match_needle = "flux1-dev",
        .family = "flux",
        .guidance = "Detailed natural-language paragraph, up to ~600 chars. Be specific about subject, environment, lighting, mood, camera framing. Flux Dev rewards depth.",
        .good_example = "A medieval scribe at his desk, lit by a single oil lamp. He holds a quill and is finishing the bottom margin of an illuminated manuscript. Behind him, shelves of leather-bound volumes recede into darkness. The shot is a three-quarter close-up, shallow depth of field, warm amber palette, painterly, slight film grain.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 600,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 9
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Flux.1 Dev",
        .match_needle = "flux.1-dev",
        .family = "flux",
        .guidance = "Detailed natural-language paragraph. Flux Dev rewards depth.",
        .good_example = "A snowy alpine cabin at twilight, warm light spilling from two windows onto blue-purple snow. Smoke curling from a stone chimney. Pine trees flanking the cabin, distant peaks under a fading sky.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 600,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 10
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Flux",
        .match_needle = "flux",
        .family = "flux",
        .guidance = "Single natural-language paragraph. Be specific and concrete.",
        .good_example = "A sunlit cafe terrace in Paris at noon, an empty espresso cup on a small marble table, the Eiffel Tower partly visible in the soft background haze.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 500,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 11
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Stable Diffusion 3",
        .match_needle = "stable-diffusion-3",
        .family = "sd3",
        .guidance = "Natural-language description. SD3 understands prose well. Be specific about subject, lighting, framing.",
        .good_example = "A close-up portrait of a woman with dark curly hair, soft side lighting, warm beige background, shallow depth of field, gentle expression.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 500,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 12
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Stable Diffusion 3",
        .match_needle = "sd3",
        .family = "sd3",
        .guidance = "Natural-language description.",
        .good_example = "A serene mountain lake at dawn, mist rising from the water, distant pine forest catching first light.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 500,
        .tag_style = false,
        .prose_style = true,
    },
    // Row 13
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Stable Diffusion 1.5",
        .match_needle = "stable-diffusion-v1-5",
        .family = "sd15",
        .guidance = "Comma-separated booru-style tags, NOT a sentence. ALWAYS open with `(masterpiece:1.2), (best quality:1.3), (detailed:1.2)`, then the subject, then style / lighting / composition. Use `(token:1.1)` to emphasise. Faces require `detailed face, detailed eyes, detailed skin`. Native resolution is 512x512 — keep prompts compact.",
        .good_example = "(masterpiece:1.2), (best quality:1.3), (detailed:1.2), portrait of a calm woman, soft window light, detailed face, detailed eyes, painterly, 35mm, (sharp focus:1.1), shallow depth of field",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 300,
        .tag_style = true,
        .prose_style = false,
    },
    // Row 14
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Stable Diffusion 1.5",
        .match_needle = "v1-5-pruned",
        .family = "sd15",
        .guidance = "Comma-separated booru-style tags. Open with `(masterpiece:1.2), (best quality:1.3), (detailed:1.2)`. Native resolution 512x512.",
        .good_example = "(masterpiece:1.2), (best quality:1.3), (detailed:1.2), cinematic landscape, autumn forest path, golden hour, volumetric lighting, (sharp focus:1.1), 35mm",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 300,
        .tag_style = true,
        .prose_style = false,
    },
    // Row 15
    PromptStyle{
        .avoid_example = std::nullopt,
        .label = "Other",
        .match_needle = "",
        .family = "other",
        .guidance = "Single natural-language paragraph or short comma-separated tag list. Be concrete and specific.",
        .good_example = "A quiet bookshop interior at golden hour, warm wood tones, sunlight through the window catching dust motes.",
        .disliked_tokens = kNoTokens,
        .soft_cap_chars = 300,
        .tag_style = false,
        .prose_style = true,
    },
}};

namespace {

constexpr std::size_t kOtherRow = kPromptStyleCount - 1;

const PromptStyle& row_with_needle(std::string_view needle) {
  for (const auto& row : PROMPT_STYLES)
    if (row.match_needle == needle) return row;
  return PROMPT_STYLES[kOtherRow];
}

// The first label fragment that names a family, with the needle of its row.
struct LabelRoute {
  std::string_view fragment;
  std::string_view needle;
};
constexpr std::array<LabelRoute, 11> kLabelRoutes{{
    {"pony", "pony"},
    {"sd 1.5", "stable-diffusion-v1-5"},
    {"sd1.5", "stable-diffusion-v1-5"},
    {"sd 1.x", "stable-diffusion-v1-5"},
    {"stable diffusion 1", "stable-diffusion-v1-5"},
    {"sdxl turbo", "sdxl-turbo"},
    {"sdxl lightning", "sdxl-lightning"},
    {"sdxl", "sdxl"},
    {"sd xl", "sdxl"},
    {"xl", "sdxl"},
    {"flux", "flux"},
}};

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::size_t leading_digits(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// One answer line without its numbering, bullet, heading marks and bold or underline markers.
std::string clean_line(std::string_view raw) {
  std::string_view line = trim(raw);
  const std::size_t digits = leading_digits(line);
  if (digits > 0 && digits < line.size()) {
    const std::string_view rest = line.substr(digits);
    if (rest.front() == ')' || rest.front() == '.')
      line = trim_start(rest.substr(1));
    else if (rest.starts_with(" - "))
      line = trim_start(rest.substr(3));
  }
  for (const std::string_view bullet : {"- ", "* ", "\u2022 ", "+ "}) {
    if (line.starts_with(bullet)) {
      line = trim_start(line.substr(bullet.size()));
      break;
    }
  }
  while (line.starts_with('#')) line.remove_prefix(1);
  line = trim_start(line);
  return replace_all(replace_all(line, "**", ""), "__", "");
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Commas and Unicode white space off both ends, in one forward pass.
std::string_view trim_commas_and_space(std::string_view s) {
  const auto skipped = [](const diagnostics::text::Decoded& d) {
    return d.valid && (d.code_point == U',' || diagnostics::text::is_unicode_space(d.code_point));
  };
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = diagnostics::text::decode(s, begin);
    if (!skipped(d)) break;
    begin += d.length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const auto d = diagnostics::text::decode(s, i);
    i += d.length;
    if (!skipped(d)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

const PromptStyle& resolve_with_base_model(const std::optional<std::string>& model_id,
                                           std::optional<ImageModelKind> kind,
                                           const std::optional<std::string>& base_model) {
  const std::string id = format::ascii_lower(model_id.value_or(""));
  if (!id.empty()) {
    for (const auto& row : PROMPT_STYLES)
      if (!row.match_needle.empty() && id.find(row.match_needle) != std::string::npos) return row;
  }
  if (kind) {
    switch (*kind) {
      case ImageModelKind::StableDiffusion: return row_with_needle("stable-diffusion-v1-5");
      case ImageModelKind::StableDiffusionXl: return row_with_needle("sdxl");
      case ImageModelKind::Flux: return row_with_needle("flux");
      case ImageModelKind::Other: break;
    }
  }
  const std::string label = format::ascii_lower(trim(base_model.value_or("")));
  if (label.empty()) return PROMPT_STYLES[kOtherRow];
  for (const auto& route : kLabelRoutes)
    if (label.find(route.fragment) != std::string::npos) return row_with_needle(route.needle);
  return PROMPT_STYLES[kOtherRow];
}

std::string compose_system_prompt(std::string_view base, const PromptStyle& style, std::string_view llm_family) {
  const bool honours = llm::iterative_tool_calling::model_family_honours_negative_instructions(llm_family);
  std::string out(trim(base));
  out += "\n\n";
  out += "Active image model: ";
  out += style.label;
  out += " (family: ";
  out += style.family;
  out += ").\n";
  out += "Style: ";
  out += style.guidance;
  out += "\n";
  out += "Soft cap: " + std::to_string(style.soft_cap_chars) +
         " characters (stay under this \u2014 shorter is fine).\n";
  if (style.tag_style)
    out += "Use comma-separated tags. Light weighting allowed (e.g. `(subject:1.1)`). Single line.\n";
  if (style.prose_style) {
    out += "Write a single natural-language paragraph in flowing prose.\n";
    if (honours) out += "Reminder: prose only \u2014 no comma-separated tag soup, no weighted parentheses.\n";
  }
  if (honours && !style.disliked_tokens.empty()) {
    out += "Avoid these disliked tokens / phrases: ";
    for (std::size_t i = 0; i < style.disliked_tokens.size(); ++i) {
      if (i > 0) out += ", ";
      out += style.disliked_tokens[i];
    }
    out += ".\n";
  }
  out += "\n";
  out += "Example of a good prompt for this model:\n";
  out += style.good_example;
  out += "\n";
  if (style.avoid_example) {
    out += "\nExample to AVOID for this model:\n";
    out += *style.avoid_example;
    out += "\n";
  }
  return out;
}

std::string sanitise(std::string_view raw, std::span<const std::string_view> disliked_tokens) {
  std::string_view text = trim(raw);
  if (text.starts_with("```")) {
    const std::size_t nl = text.find('\n');
    if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
    if (text.ends_with("```")) text.remove_suffix(3);
    text = trim(text);
  }
  for (const std::string_view label : {"prompt:", "image:", "avatar:", "portrait:"}) {
    if (format::ascii_lower(text.substr(0, label.size())) == label) {
      text = trim_start(text.substr(label.size()));
      break;
    }
  }
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') ||
                           (text.front() == '\'' && text.back() == '\''))) {
    text = trim(text.substr(1, text.size() - 2));
  }

  std::string joined;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string line =
        clean_line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty()) {
      if (!joined.empty()) joined += ", ";
      joined += line;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  std::string out = replace_all(joined, "  ", " ");
  for (const std::string_view token : disliked_tokens) {
    if (trim(token).empty()) continue;
    // Removing the first match and searching again from the start, in one pass.
    out = anti_leak::strip_closed_block_ci(out, token, "");
  }
  while (out.find(",,") != std::string::npos) out = replace_all(out, ",,", ",");
  while (out.find(", ,") != std::string::npos) out = replace_all(out, ", ,", ",");
  std::string result(trim_commas_and_space(out));

  diagnostics::log::debug("quorva_desktop_lib::image::prompt_styles",
                          "image prompt sanitised (length cap removed; sd.cpp/model handles full length)",
                          {{"prompt_len_chars", count_chars(result)}});
  return result;
}

}  // namespace quorva::image::prompt_styles
