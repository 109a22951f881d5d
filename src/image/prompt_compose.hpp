#pragma once
// A phone's free text turned into one image prompt by the local language model: the system prompt for the
// request's purpose and the active image model's style, one chat generation, and the answer cleaned of
// reasoning, leaked preambles and markdown.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "image/prompt_styles.hpp"
#include "llm/server/supervisor.hpp"

namespace quorva::image::prompt_compose {

struct ComposedImagePrompt {
  std::string authored_prompt;  // never empty
  std::string family;           // the style row's family
  std::string display_name;     // the style row's label

  friend bool operator==(const ComposedImagePrompt&, const ComposedImagePrompt&) = default;
};

enum class ComposeImagePromptError : std::uint8_t {
  AuthoringErrored,   // the answer stream reported an error
  AuthoringFailed,    // nothing left after cleaning, nor in the raw answer
  EngineUnavailable,  // no language model listed, or the chat could not be started
};
// "prompt_authoring_errored", "prompt_authoring_failed", "engine_unavailable"
std::string_view reason(ComposeImagePromptError error);

// What a composition needs of its caller: the engine's server, and the live settings (the language models'
// folders and the image download folder). Without settings, the default folders.
struct ComposeContext {
  llm::server::supervisor::LlamaServerEndpoint endpoint;
  std::optional<config::DesktopSettings> settings;
};

// An answer longer than this stops being read after the chunk that passed it.
inline constexpr std::size_t kMaxAnswerBytes = 32'767;

std::string system_prompt_for(std::string_view purpose, std::string_view llm_family);

// The answer cleaned for the row: reasoning, leaked preamble, then the row's sanitising; when that leaves
// nothing, the raw answer trimmed. Empty when both are.
std::string clean_answer(std::string_view raw, const prompt_styles::PromptStyle& style);

boost::asio::awaitable<std::expected<ComposedImagePrompt, ComposeImagePromptError>> compose_image_prompt_for_active(
    ComposeContext context, std::optional<std::string> active_image_model_id, std::string payload,
    std::string purpose);

}  // namespace quorva::image::prompt_compose
