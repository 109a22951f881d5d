#include "llm/metadata/capabilities.hpp"

#include <array>
#include <string>

#include "diagnostics/log.hpp"
#include "llm/metadata/filename.hpp"

namespace quorva::llm::metadata::capabilities {
namespace {

constexpr std::string_view kLogTarget = "quorva_desktop_lib::llm::metadata::capabilities";

constexpr std::array<std::string_view, 9> kThinkingArchitectures = {
    "gemma3", "gemma3n", "gemma4", "qwq", "qwen2", "qwen3", "deepseek", "deepseek2", "deepseekr1"};

bool has(std::string_view n, std::string_view part) { return n.find(part) != std::string_view::npos; }

struct Sniffed {
  std::optional<std::string> arch;
  std::optional<std::string> name;
};

// A head that is not GGUF yields neither text.
Sniffed sniff(gguf_sniff::HeadView head) {
  if (!gguf_sniff::is_gguf_head(head)) return {};
  return {gguf_sniff::sniff_string_after_key(head, "general.architecture"),
          gguf_sniff::sniff_string_after_key(head, "general.name")};
}

HeadRead view(const std::optional<gguf_sniff::Head>& head) {
  if (!head) return std::nullopt;
  return gguf_sniff::HeadView(*head);
}

}  // namespace

std::string normalize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool name_supports_audio(std::string_view text) {
  const std::string n = normalize_name(text);
  return (has(n, "gemma4") || has(n, "gemma3n")) && has(n, "it");
}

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

bool detect_audio_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                          const HeadRead& head) {
  if (sidecar && sidecar->audio_supported) {
    log::debug(kLogTarget, "detect_audio: sidecar override", {{"audio_supported", *sidecar->audio_supported}});
    return *sidecar->audio_supported;
  }
  const std::string stem = filename::file_stem_lossy(path);
  if (!head) {
    log::debug(kLogTarget, "detect_audio: read_head failed, stem-only", {{"stem", stem}});
  } else {
    const Sniffed s = sniff(*head);
    log::debug(kLogTarget, "detect_audio: gguf inputs",
               {{"arch", s.arch ? *s.arch : std::string("<none>")},
                {"name", s.name ? *s.name : std::string("<none>")},
                {"stem", stem}});
    if (s.name && name_supports_audio(*s.name)) return true;
  }
  const bool result = name_supports_audio(stem);
  log::debug(kLogTarget, "detect_audio: stem-only outcome", {{"stem_result", result}});
  return result;
}

bool detect_thinking_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                             const HeadRead& head) {
  if (sidecar && sidecar->thinking_supported) return *sidecar->thinking_supported;
  if (head) {
    const Sniffed s = sniff(*head);
    if (s.arch && architecture_supports_thinking(*s.arch)) return true;
    if (s.name && name_supports_thinking(*s.name)) return true;
  }
  return name_supports_thinking(filename::file_stem_lossy(path));
}

bool detect_multimodal_capable(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar,
                               const HeadRead& head) {
  if (sidecar && (sidecar->vision_embedded || sidecar->mmproj_path || sidecar->audio_supported == true))
    return true;
  if (head) {
    const Sniffed s = sniff(*head);
    if (s.arch && architecture_capable_of_multimodal(*s.arch)) return true;
    if (s.name && name_capable_of_multimodal(*s.name)) return true;
  }
  return name_capable_of_multimodal(filename::file_stem_lossy(path));
}

bool detect_audio_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar) {
  if (sidecar && sidecar->audio_supported) return detect_audio_support(path, sidecar, std::nullopt);
  return detect_audio_support(path, sidecar, view(gguf_sniff::read_head(path)));
}

bool detect_thinking_support(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar) {
  if (sidecar && sidecar->thinking_supported) return *sidecar->thinking_supported;
  return detect_thinking_support(path, sidecar, view(gguf_sniff::read_head(path)));
}

bool detect_multimodal_capable(const std::filesystem::path& path, const std::optional<ModelSidecar>& sidecar) {
  if (sidecar && (sidecar->vision_embedded || sidecar->mmproj_path || sidecar->audio_supported == true))
    return true;
  return detect_multimodal_capable(path, sidecar, view(gguf_sniff::read_head(path)));
}

}  // namespace quorva::llm::metadata::capabilities
