#include "llm/server/errors.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "diagnostics/text.hpp"
#include "llm/metadata/filename.hpp"

namespace quorva::llm::server::errors {
namespace {

using metadata::filename::ascii_lower;
namespace text = diagnostics::text;

bool has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool has_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  for (auto n : needles) {
    if (has(haystack, n)) return true;
  }
  return false;
}

constexpr std::string_view kMmprojOnly =
    "This is a vision companion file. It needs the base model to work \u2014 open the original repo and download "
    "the matching base GGUF too.";
constexpr std::string_view kQuantUnsupported =
    "Your engine version doesn't support this quantization. Try a different quant from the dropdown.";
constexpr std::string_view kNotGguf = "The file doesn't look like a valid GGUF model. Check the URL and try again.";
constexpr std::string_view kUnreadableModelFile = "The model file could not be read: ";
constexpr std::string_view kCorruptDownload =
    "The file failed integrity check \u2014 it looks incomplete. Tap Retry to download it again.";
constexpr std::string_view kUnsupportedArch =
    "This model uses a newer architecture Quorva doesn't recognize yet. Update the app or try another model.";
constexpr std::string_view kModelTooLarge =
    "The engine ran out of memory while loading this model. Try a smaller quantization.";
constexpr std::string_view kNoOutput =
    "The engine produced no output before failing. Check About \u2192 Copy diagnostic and re-try; if it persists, "
    "report the dump.";

constexpr std::array<std::string_view, 15> kNoisePrefixes = {
    "load_backend:", "llama_model_loader:", "llm_load_print_meta:", "llm_load_tensors:",
    "llama_new_context_with_model:", "print_info:", "system_info:", "build:", "main:", "warning:", "warn:",
    "info ", "ggml_cuda_init", "ggml_metal_init", "ggml_vulkan_init"};

constexpr std::array<std::string_view, 15> kErrorWords = {
    "error", "failed", "fatal", "panic", "abort", "cannot ", "not supported", "unsupported", "not found",
    "unknown", "invalid", "missing", "truncated", "out of memory", "unable to"};

// Split at line feeds (a carriage return before one dropped), trimmed, empty lines left out.
std::vector<std::string_view> meaningful_lines(std::string_view t) {
  std::vector<std::string_view> lines;
  while (!t.empty()) {
    const auto lf = t.find('\n');
    std::string_view line = t.substr(0, lf);
    t = lf == std::string_view::npos ? std::string_view{} : t.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::optional<std::string_view> pick_line(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    if (is_telling_line(line)) return line;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!is_noise_line(*it)) return *it;
  }
  if (!lines.empty()) return lines.front();
  return std::nullopt;
}

}  // namespace

bool is_noise_line(std::string_view trimmed_line) {
  const std::string lower = ascii_lower(trimmed_line);
  for (auto prefix : kNoisePrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

bool is_telling_line(std::string_view trimmed_line) {
  return !is_noise_line(trimmed_line) && has_any(ascii_lower(trimmed_line), kErrorWords);
}

StartFailure classify_stderr(std::string_view stderr_text, std::string_view hint) {
  const std::string t = ascii_lower(stderr_text);
  const std::string h = ascii_lower(hint);
  auto result = [](std::string_view code, std::string_view message) {
    return StartFailure{std::string(code), std::string(message)};
  };

  if (has(h, "mmproj-") || has(h, "mmproj.") || h.starts_with("mmproj") ||
      (has(t, "mmproj") && (has(t, "projector") || has(t, "no inference"))) ||
      has(t, "model has no inference tensors") || has(t, "no llama context")) {
    return result("mmproj_only", kMmprojOnly);
  }
  if ((has(t, "tensor type") && (has(t, "not supported") || has(t, "unsupported"))) ||
      has(t, "unknown quantization") || has(t, "unknown ftype")) {
    return result("quant_unsupported", kQuantUnsupported);
  }
  if ((has(t, "magic") && has(t, "gguf")) || has(t, "not a gguf") || has(t, "invalid magic") ||
      has(t, "bad magic")) {
    return result("not_gguf", kNotGguf);
  }
  if (has(t, "expected at least") || has(t, "truncated") || has(t, "unexpected end of file") ||
      has(t, "premature end")) {
    return result("corrupt_download", kCorruptDownload);
  }
  if (has(t, "unknown architecture") || has(t, "unsupported architecture") ||
      has(t, "unknown model architecture")) {
    return result("unsupported_arch", kUnsupportedArch);
  }
  if (has(t, "out of memory") || has(t, "cannot allocate") || has(t, "not enough memory") ||
      has(t, "cuda error") || has(t, "vk_error_out_of_device_memory")) {
    return result("model_too_large", kModelTooLarge);
  }
  return result("model_load_failed", "");
}

StartFailure classify_stderr_with_excerpt(std::string_view stderr_text, std::string_view hint) {
  StartFailure failure = classify_stderr(stderr_text, hint);
  if (!failure.message.empty()) return failure;
  const auto line = pick_line(meaningful_lines(stderr_text));
  const std::string_view excerpt = line ? text::first_chars(*line, 220) : std::string_view{};
  failure.message = excerpt.empty() ? std::string(kNoOutput) : "Engine: " + std::string(excerpt);
  return failure;
}

bool looks_like_device_memory_probe_hang(std::string_view stderr_text) {
  const std::string t = ascii_lower(stderr_text);
  return (has(t, "getting device memory data") || has(t, "common_params_fit_impl")) &&
         !has(t, "common_memory_breakdown_print") && !has(t, "load_tensors:") && !has(t, "successfully fit params");
}

std::string telling_lines(std::string_view stderr_text) {
  std::string out;
  for (auto line : meaningful_lines(stderr_text)) {
    if (!is_telling_line(line)) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

std::string first_telling_line(std::string_view stderr_text, std::size_t max_chars) {
  for (auto line : meaningful_lines(stderr_text)) {
    if (is_telling_line(line)) return std::string(text::first_chars(line, max_chars));
  }
  return {};
}

StartFailure classify_start_failure(std::string_view stderr_text, std::string_view model_file_name) {
  const std::string telling = telling_lines(stderr_text);
  StartFailure failure =
      classify_stderr_with_excerpt(telling.empty() ? stderr_text : std::string_view(telling), model_file_name);
  // A file already on this computer came from no URL: say what the loader found wrong with it.
  if (failure.code == "not_gguf") {
    const std::string line = first_telling_line(stderr_text, 220);
    failure.message = std::string(kUnreadableModelFile) + (line.empty() ? "it is not a GGUF model." : line);
  }
  return failure;
}

StartFailure unreadable_file(std::string_view reason) {
  std::string message(kUnreadableModelFile);
  message += reason.empty() ? std::string_view("it is not a GGUF model") : reason;
  message += '.';
  return {"not_gguf", std::move(message)};
}

bool is_load_failure(std::string_view code) {
  static constexpr std::array<std::string_view, 9> kLoadFailures = {
      "mmproj_only",       "quant_unsupported", "not_gguf",
      "corrupt_download",  "unsupported_arch",  "model_too_large",
      "model_load_failed", "engine_failed_to_start", "llama_server_crashed_during_probe"};
  return std::find(kLoadFailures.begin(), kLoadFailures.end(), code) != kLoadFailures.end();
}

StartFailure cut_short_file() { return {"corrupt_download", std::string(kCorruptDownload)}; }

}  // namespace quorva::llm::server::errors
