#pragma once
// Tool-aware chat templates written beside a model whose embedded template ignores tools.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::llm::tool_patch {

struct ToolTemplateFamily {
  enum Value : std::uint8_t { MistralV7, Mistral, ChatMl, Llama3, Gemma4 };
  Value value;

  constexpr ToolTemplateFamily(Value v) : value(v) {}
  // The prompt format of an embedded template; nothing when it has none that can be replaced.
  static std::optional<ToolTemplateFamily> detect(std::string_view chat_template);
  friend constexpr bool operator==(ToolTemplateFamily a, ToolTemplateFamily b) { return a.value == b.value; }
};

// The carried template of a family; empty for Gemma4, which patches the model's own template instead.
std::string_view carried_template(ToolTemplateFamily family);

// "<stem>.quorva-tools.jinja" beside the model ("model" when the path has no stem).
std::filesystem::path tool_template_path_for(const std::filesystem::path& model_path);

// The path of a tool template file that exists when the call returns, or nothing. An existing file is used
// as it is; a new one is written whole or not at all.
std::optional<std::filesystem::path> ensure_tool_template(const std::filesystem::path& model_path,
                                                          std::string_view embedded_template);

// The Gemma 4 template with the thought channel opened only when thinking is enabled; nothing when the
// expected snippet is missing.
std::optional<std::string> patch_gemma4_enable_thinking(std::string_view chat_template);

}  // namespace quorva::llm::tool_patch
