/*
 * Decides whether a model handles audio, thinking and multimodal input by matching known names
 * against its sidecar, architecture, header name and file stem. Names are first reduced to
 * lower-case letters and digits, so spelling variants compare alike. The checks work on a Sources
 * value gathered beforehand; the overloads taking a path look at the sidecar first and read the
 * file only when it does not settle the answer. The stem is the last resort, so an unreadable file
 * still gets an answer.
 */
#include "llm/metadata/capabilities.hpp"

#include <array>
#include <string>

#include "diagnostics/log.hpp"
#include "llm/metadata.hpp"
#include "llm/metadata/filename.hpp"

namespace quorva::llm::metadata::capabilities {
namespace {

constexpr std::string_view kLogTarget = "quorva_desktop_lib::llm::metadata::capabilities";

// Entries must be in normalised form, lower-case letters and digits only, or they could never
// equal a normalised architecture.
constexpr std::array<std::string_view, 9> kThinkingArchitectures = {
    "gemma3", "gemma3n", "gemma4", "qwq", "qwen2", "qwen3", "deepseek", "deepseek2", "deepseekr1"};

bool has(std::string_view n, std::string_view part) { return n.find(part) != std::string_view::npos; }

// The audio flag is optional: only a present true counts, while absent and false both leave the
// question open.
bool sidecar_says_multimodal(const std::optional<ModelSidecar>& sidecar) {
  return sidecar && (sidecar->vision_embedded || sidecar->mmproj_path || sidecar->audio_supported == true);
}

// An unreadable file leaves the view and the header name empty, and only the stem remains to judge
// by.
Sources read_sources(const std::filesystem::path& path) {
  const auto head = gguf_sniff::read_head(path);
  std::optional<gguf_sniff::HeadView> view;
  std::optional<std::string> header_name;
  if (head) {
    view = gguf_sniff::HeadView(*head);
    if (gguf_sniff::is_gguf_head(*view)) header_name = header_name_of(path);
  }
  return sources_of(filename::file_stem_lossy(path), view, header_name);
}

}  // namespace

// "Gemma-3n-E4B-it" becomes "gemma3ne4bit". Separators and non-ASCII bytes are dropped, so a text
// without ASCII letters or digits becomes empty.
std::string normalize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// "gemma-3n-E4B-it" passes; "gemma-3-4b-it" becomes "gemma34bit", which holds neither family name,
// and fails.
bool name_supports_audio(std::string_view text) {
  const std::string n = normalize_name(text);
  return (has(n, "gemma4") || has(n, "gemma3n")) && has(n, "it");
}

// "qwq" counts only at the start of the name, whereas the other parts may stand anywhere and in
// any order.
bool name_supports_thinking(std::string_view text) {
  const std::string n = normalize_name(text);
  if (n.empty()) return false;
  return ((has(n, "gemma3") || has(n, "gemma4")) && has(n, "it")) || (has(n, "deepseek") && has(n, "r1")) ||
         n.starts_with("qwq");
}

bool name_capable_of_multimodal(std::string_view text) {
  const std::string n = normalize_name(text);
  return has(n, "gemma3") || has(n, "gemma4");
}

// Equality rather than a search: an architecture with something added, such as "gemma3text", does
// not match here, though the same text would match as a name.
bool architecture_capable_of_multimodal(std::string_view text) {
  const std::string n = normalize_name(text);
  return n == "gemma3" || n == "gemma3n" || n == "gemma4";
}

bool architecture_supports_thinking(std::string_view text) {
  const std::string n = normalize_name(text);
  for (auto a : kThinkingArchitectures)
    if (n == a) return true;
  return false;
}

// head_read records that some head was read, whatever its format; the architecture and name are
// filled only from a GGUF head.
Sources sources_of(std::string stem, const std::optional<gguf_sniff::HeadView>& head,
                   const std::optional<std::string>& header_name) {
  Sources s;
  s.stem = std::move(stem);
  s.head_read = head.has_value();
  if (!head || !gguf_sniff::is_gguf_head(*head)) return s;
  s.architecture = gguf_sniff::sniff_string_after_key(*head, "general.architecture");
  if (header_name) s.name = shown_header_name(*header_name);
  return s;
}

// A sidecar value is final, false included. The architecture is only logged here; the header name
// and then the stem decide.
bool detect_audio_support(const Sources& s, const std::optional<ModelSidecar>& sidecar) {
  if (sidecar && sidecar->audio_supported) {
    log::debug(kLogTarget, "detect_audio: sidecar override", {{"audio_supported", *sidecar->audio_supported}});
    return *sidecar->audio_supported;
  }
  if (!s.head_read) {
    log::debug(kLogTarget, "detect_audio: read_head failed, stem-only", {{"stem", s.stem}});
  } else {
    log::debug(kLogTarget, "detect_audio: gguf inputs",
               {{"arch", s.architecture.value_or("<none>")}, {"name", s.name.value_or("<none>")}, {"stem", s.stem}});
    if (s.name && name_supports_audio(*s.name)) return true;
  }
  const bool result = name_supports_audio(s.stem);
  log::debug(kLogTarget, "detect_audio: stem-only outcome", {{"stem_result", result}});
  return result;
}

// A sidecar false ends the search too. After it, one positive match is enough, and a source that
// does not match just passes the question on.
bool detect_thinking_support(const Sources& s, const std::optional<ModelSidecar>& sidecar) {
  if (sidecar && sidecar->thinking_supported) return *sidecar->thinking_supported;
  if (s.architecture && architecture_supports_thinking(*s.architecture)) return true;
  if (s.name && name_supports_thinking(*s.name)) return true;
  return name_supports_thinking(s.stem);
}

// Unlike the other two checks, the sidecar can only say yes here; without a yes the names are
// still examined.
bool detect_multimodal_capable(const Sources& s, const std::optional<ModelSidecar>& sidecar) {
  if (sidecar_says_multimodal(sidecar)) return true;
  if (s.architecture && architecture_capable_of_multimodal(*s.architecture)) return true;
  if (s.name && name_capable_of_multimodal(*s.name)) return true;
  return name_capable_of_multimodal(s.stem);
}

bool detect_audio_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar) {
  // Empty sources will do, as the sidecar's value is returned before they are looked at; going
  // through the other overload keeps its log line.
  if (sidecar && sidecar->audio_supported) return detect_audio_support(Sources{}, sidecar);
  return detect_audio_support(read_sources(path), sidecar);
}

bool detect_thinking_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar) {
  // Answered before read_sources, which spares reading the head and walking the header.
  if (sidecar && sidecar->thinking_supported) return *sidecar->thinking_supported;
  return detect_thinking_support(read_sources(path), sidecar);
}

bool detect_multimodal_capable(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar) {
  // The same test runs again in the overload below; doing it here first avoids the file reads.
  if (sidecar_says_multimodal(sidecar)) return true;
  return detect_multimodal_capable(read_sources(path), sidecar);
}

}  // namespace quorva::llm::metadata::capabilities
