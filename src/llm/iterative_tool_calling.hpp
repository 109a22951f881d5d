#pragma once
// Facts about model families that shape the prompts written for tool use and image prompts.

#include <string_view>

namespace quorva::llm::iterative_tool_calling {

// Whether the family follows instructions phrased as what not to do ("gemma..." and "qwen..." do).
bool model_family_honours_negative_instructions(std::string_view family);

}  // namespace quorva::llm::iterative_tool_calling
