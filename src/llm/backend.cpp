/*
 * Writes an engine's capabilities as one flat JSON object, straight into the caller's writer.
 */
#include "llm/backend.hpp"

namespace quorva::llm {

void Capabilities::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("capabilities_schema_version").unsigned_integer(capabilities_schema_version);
  w.key("supports_streaming").boolean(supports_streaming);
  w.key("supports_vision").boolean(supports_vision);
  w.key("supports_audio").boolean(supports_audio);
  w.key("supports_tool_calls").boolean(supports_tool_calls);
  w.key("supports_thinking").boolean(supports_thinking);
  // The only optional member. Its key is written even without a value, so the object has the same
  // eleven keys for every engine.
  w.key("max_context_tokens").integer_or_null(max_context_tokens);
  w.key("model_family").string(model_family);
  w.key("model_quantization").string(model_quantization);
  w.key("chat_template_family").string(chat_template_family);
  w.key("supports_grammar").boolean(supports_grammar);
  w.end_object();
}

}  // namespace quorva::llm
