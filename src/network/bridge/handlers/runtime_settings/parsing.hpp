#pragma once
// A phone's chat request turned into the back end's inputs. The parsers never refuse: a missing or ill-typed
// field falls back to its default or is left out, an unusable audio attachment is dropped (most with a
// warning). Refusing a request is the handler's business.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/backend.hpp"
#include "llm/sampling_config.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::parsing {

// The largest decoded audio part accepted (25 MiB).
inline constexpr std::size_t kMaxAudioBytes = 26'214'400;

// The "params" (version 1) or "sampling" (version 2) object: temperature 0.7, top_p 0.95, top_k 40 and
// max_tokens 512 unless given; every optional field only when present with the right kind. Nothing is
// clamped. The stop list is "stop", else "stop_tokens".
llm::SamplingConfig parse_sampling(const nlohmann::json* sampling);

// The top-level options; the stop list is "stop_tokens", else "stop".
llm::ChatGenerateOptions parse_chat_options(const nlohmann::json& frame);

// A version 1 conversation as one role-tagged prompt ("<|system|>", "<|user|>", ..., "<|assistant|>").
std::string flatten_messages(const nlohmann::json& frame);

// A version 2 conversation: messages with a text "role", their "content" as sent, and the "audios"
// attachments as input-audio parts of the indexed message (indexes count the kept messages).
std::vector<llm::ChatMessage> parse_chat_messages(const nlohmann::json& frame);

// The steps of parse_chat_messages, exposed for their own tests.
struct IndexedAudio {
  std::size_t index = 0;
  std::vector<nlohmann::json> parts;
};
std::vector<IndexedAudio> parse_audios_map(const nlohmann::json& audios);
std::optional<nlohmann::json> audio_part_to_openai_part(std::size_t index, const nlohmann::json& part);

}  // namespace quorva::network::bridge::handlers::runtime_settings::parsing
