/*
 * Tests a family name by prefix once trimmed and lowered, so " Qwen2" passes and an empty text
 * does not.
 */
#include "llm/iterative_tool_calling.hpp"

#include "llm/metadata/filename.hpp"

namespace quorva::llm::iterative_tool_calling {

bool model_family_honours_negative_instructions(std::string_view family) {
  const std::string f = metadata::filename::ascii_lower(metadata::filename::trim(family));
  return f.starts_with("gemma") || f.starts_with("qwen");
}

}  // namespace quorva::llm::iterative_tool_calling
