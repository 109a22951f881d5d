/*
 * Checks how a model's GGUF metadata decides its chat format. Each table row builds one
 * GgufMetadata and passes it to two functions: one infers the template family, the other says
 * whether a named template should replace the model's own. The two answers are checked side by
 * side because they can differ: a family may be known while no override is given.
 */
#include <gtest/gtest.h>

#include "llm/gguf_meta.hpp"

namespace quorva::llm::gguf_meta {
namespace {

// One row of the table. The three optional strings are the metadata under test, and an empty
// override_name means the model's own template is kept.
struct Case {
  const char* what;
  std::optional<std::string> arch;
  std::optional<std::string> name;
  std::optional<std::string> tpl;
  ChatTemplateFamily family;
  std::optional<std::string_view> override_name;
};

// Markers in the template outrank the architecture: "<start_of_turn>" on a llama model gives
// Gemma. Without known markers the name and architecture decide, the name first, so "Hermes-3" on
// llama gives ChatMl. An override is expected only for ChatMl and Llama3 and only when the
// template shows no tool support: "<|im_start|>" alone gives "chatml", while adding "<tool_call>"
// gives none. An empty template counts as no template.
TEST(ChatTemplateChoice, FamilyAndOverrideTable) {
  const Case cases[] = {
      // No template: architecture and name alone, never an override.
      {"llama, no template", "llama", {}, {}, ChatTemplateFamily::Llama3, {}},
      {"qwen2, no template", "qwen2", {}, {}, ChatTemplateFamily::ChatMl, {}},
      {"gemma3, no template", "gemma3", {}, {}, ChatTemplateFamily::Gemma, {}},
      {"nothing", {}, {}, {}, ChatTemplateFamily::Unknown, {}},
      {"empty template", "llama", {}, "", ChatTemplateFamily::Llama3, {}},
      // ChatML markers.
      {"chatml tool-blind", {}, {}, "<|im_start|>user", ChatTemplateFamily::ChatMl, "chatml"},
      {"chatml with tools", {}, {}, "<|im_start|><tool_call>", ChatTemplateFamily::ChatMl, {}},
      {"chatml end only", {}, {}, "x<|im_end|>", ChatTemplateFamily::ChatMl, "chatml"},
      // Llama 3 markers.
      {"llama3 header", {}, {}, "<|start_header_id|>", ChatTemplateFamily::Llama3, "llama3"},
      {"llama3 with python tag", {}, {}, "<|start_header_id|><|python_tag|>", ChatTemplateFamily::Llama3, {}},
      {"llama3 beats chatml", {}, {}, "<|im_start|><|start_header_id|>", ChatTemplateFamily::Llama3, "llama3"},
      // Case is ignored in markers.
      {"upper-case inst", {}, {}, "[INST] hi [/INST]", ChatTemplateFamily::Mistral, {}},
      {"upper-case im_start", {}, {}, "<|IM_START|>", ChatTemplateFamily::ChatMl, "chatml"},
      {"upper-case tool marker", {}, {}, "<|im_start|>TOOLCALL", ChatTemplateFamily::ChatMl, {}},
      // Formats that are kept even when tool-blind.
      {"gemma turns", "llama", {}, "<start_of_turn>user", ChatTemplateFamily::Gemma, {}},
      {"phi3 full", {}, {}, "<|user|><|assistant|><|end|>", ChatTemplateFamily::Phi3, {}},
      {"phi3 without end, qwen name", {}, "Qwen", "<|user|><|assistant|>", ChatTemplateFamily::ChatMl, {}},
      {"phi3 without end, fullwidth", {}, {}, "<|user|><|assistant|><｜user｜>", ChatTemplateFamily::ChatMl, {}},
      {"fullwidth user", {}, {}, "<｜user｜>", ChatTemplateFamily::ChatMl, {}},
      {"fullwidth bos", "llama", {}, "<｜begin▁of▁sentence｜>", ChatTemplateFamily::ChatMl, {}},
      {"fullwidth tool calls", "llama", {}, "<｜tool▁calls▁begin｜>", ChatTemplateFamily::Llama3, {}},
      // No markers: the family fall-back.
      {"plain on llama", "llama", {}, "{{ messages }}", ChatTemplateFamily::Llama3, "llama3"},
      {"plain on phi3", "phi3", {}, "{{ messages }}", ChatTemplateFamily::Phi3, {}},
      {"plain on qwen2", "qwen2", {}, "{{ messages }}", ChatTemplateFamily::ChatMl, "chatml"},
      {"plain, hermes name", "llama", "Hermes-3", "{{ m }}", ChatTemplateFamily::ChatMl, "chatml"},
      {"plain on gemma", "gemma2", {}, "{{ m }}", ChatTemplateFamily::Gemma, {}},
      {"plain on deepseek", "deepseek2", {}, "{{ m }}", ChatTemplateFamily::ChatMl, {}},
      {"plain unknown", "gpt2", {}, "{{ m }}", ChatTemplateFamily::Unknown, {}},
      {"other tool markers", "llama", {}, ">>>all functools[", ChatTemplateFamily::Llama3, {}},
      {"channel marker", "llama", {}, "<|channel|>", ChatTemplateFamily::Llama3, {}},
      {"available tools", "llama", {}, "[AVAILABLE_TOOLS]", ChatTemplateFamily::Llama3, {}},
  };
  for (const auto& c : cases) {
    // The fourth field is empty in every row, so the results rest on the first three alone.
    GgufMetadata meta{c.arch, c.name, c.tpl, std::nullopt};
    // Both checks are non-fatal and carry the row's description, so one run reports every row that
    // fails.
    EXPECT_EQ(infer_chat_template_family(meta), c.family) << c.what;
    EXPECT_EQ(pick_chat_template_override(meta), c.override_name) << c.what;
  }
}

// The labels of ChatMl and Llama3 are the same words the table above expects as override names.
// The other families have a label too, though no row gives them an override.
TEST(ChatTemplateChoice, Labels) {
  EXPECT_EQ(label(ChatTemplateFamily::Gemma), "gemma");
  EXPECT_EQ(label(ChatTemplateFamily::ChatMl), "chatml");
  EXPECT_EQ(label(ChatTemplateFamily::Llama3), "llama3");
  EXPECT_EQ(label(ChatTemplateFamily::Mistral), "mistral");
  EXPECT_EQ(label(ChatTemplateFamily::Phi3), "phi3");
  EXPECT_EQ(label(ChatTemplateFamily::Unknown), "unknown");
}

}  // namespace
}  // namespace quorva::llm::gguf_meta
