#include "llm/server/protocol.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics/log.hpp"

namespace quorva::llm::server::protocol {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::protocol";
constexpr std::uint32_t kDefaultChatContext = 4096;

// f32 values travel widened to double; a non-finite one as null.
nlohmann::json number(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

template <class T>
void put(nlohmann::json& body, const char* key, const std::optional<T>& v) {
  if (!v) return;
  if constexpr (std::is_same_v<T, float>) body[key] = number(*v);
  else body[key] = *v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A text at `key` of `obj`, when `obj` is an object and the value a string.
const std::string* text_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// An "error" member that is neither absent nor null marks a failure frame.
const nlohmann::json* error_member(const nlohmann::json& obj) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find("error");
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

void insert_optional_samplers(nlohmann::json& body, const SamplingConfig& s) {
  put(body, "min_p", s.min_p);
  put(body, "repeat_penalty", s.repeat_penalty);
  put(body, "presence_penalty", s.presence_penalty);
  put(body, "frequency_penalty", s.frequency_penalty);
  put(body, "seed", s.seed);
  if (s.mirostat) body["mirostat"] = static_cast<std::uint32_t>(*s.mirostat);
  put(body, "mirostat_tau", s.mirostat_tau);
  put(body, "mirostat_eta", s.mirostat_eta);
  put(body, "dynatemp_range", s.dynatemp_range);
  put(body, "dynatemp_exponent", s.dynatemp_exponent);
  put(body, "top_n_sigma", s.top_n_sigma);
  put(body, "min_keep", s.min_keep);
  put(body, "penalty_last_n", s.penalty_last_n);
  put(body, "dry_multiplier", s.dry_multiplier);
  put(body, "dry_base", s.dry_base);
  put(body, "dry_allowed_length", s.dry_allowed_length);
  put(body, "dry_penalty_last_n", s.dry_penalty_last_n);
  put(body, "xtc_probability", s.xtc_probability);
  put(body, "xtc_threshold", s.xtc_threshold);
  if (s.stop && !s.stop->empty()) body["stop"] = *s.stop;
  if (s.grammar) {
    const std::string_view g = trim(*s.grammar);
    if (g.empty()) return;
    if (g.front() == '{') {
      auto schema = nlohmann::json::parse(g, nullptr, /*allow_exceptions=*/false);
      if (schema.is_object()) {
        body["json_schema"] = std::move(schema);
        return;
      }
    }
    body["grammar"] = std::string(g);
  }
}

nlohmann::json build_completion_body(std::string_view prompt, const SamplingConfig& sampling, bool stream) {
  nlohmann::json body = nlohmann::json::object();
  body["prompt"] = std::string(prompt);
  body["stream"] = stream;
  body["n_predict"] = sampling.max_tokens;
  body["temperature"] = number(sampling.temperature);
  body["top_p"] = number(sampling.top_p);
  body["top_k"] = sampling.top_k;
  insert_optional_samplers(body, sampling);
  return body;
}

std::uint32_t clamp_chat_max_tokens(std::uint32_t requested, std::optional<std::uint32_t> context_window) {
  const std::uint32_t ctx = context_window.value_or(kDefaultChatContext);
  if (ctx == 0) return std::max<std::uint32_t>(requested, 256);
  const std::uint32_t upper = std::max(std::min<std::uint32_t>(ctx - 1, 256), ctx / 2);
  // A window of 1 leaves no room at all; one token still lets the generation run.
  if (upper < 1) return 1;
  return std::clamp<std::uint32_t>(requested, 1, upper);
}

nlohmann::json build_chat_completion_body(std::string_view model_id, const std::vector<ChatMessage>& messages,
                                          const SamplingConfig& sampling, const ChatGenerateOptions& options,
                                          bool stream) {
  if (options.context_window && *options.context_window > kRunningContext) {
    log::warn(kTarget,
              "bridge: requested context_window exceeds running -c; server will silently clamp until "
              "subprocess respawn lands",
              {{"requested", *options.context_window}, {"running", kRunningContext}});
  }

  nlohmann::json body = nlohmann::json::object();
  body["model"] = std::string(model_id);
  nlohmann::json turns = nlohmann::json::array();
  for (const auto& m : messages) turns.push_back({{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(turns);
  body["stream"] = stream;
  body["temperature"] = number(sampling.temperature);
  body["top_p"] = number(sampling.top_p);
  body["top_k"] = sampling.top_k;
  body["max_tokens"] = clamp_chat_max_tokens(sampling.max_tokens, options.context_window);
  insert_optional_samplers(body, sampling);

  nlohmann::json kwargs = nlohmann::json::object();
  if (options.think_enabled == false) kwargs["enable_thinking"] = false;
  if (options.max_thinking_tokens) kwargs["thinking_budget"] = *options.max_thinking_tokens;
  if (!kwargs.empty()) body["chat_template_kwargs"] = std::move(kwargs);
  if (!options.tools.empty()) body["tools"] = options.tools;
  if (options.tool_choice) body["tool_choice"] = *options.tool_choice;
  return body;
}

std::vector<ChatMessage> chat_messages_from_json(const nlohmann::json& messages) {
  std::vector<ChatMessage> out;
  if (!messages.is_array()) return out;
  for (const auto& el : messages) {
    const std::string* role = text_at(el, "role");
    if (!role) continue;
    auto content = el.find("content");
    out.push_back({*role, content == el.end() ? nlohmann::json("") : *content});
  }
  return out;
}

std::string error_message_of(const nlohmann::json& envelope, std::string_view whole_text) {
  if (envelope.is_object()) {
    auto err = envelope.find("error");
    if (err != envelope.end()) {
      if (const std::string* m = text_at(*err, "message")) return *m;
      if (err->is_string()) return err->get<std::string>();
    }
  }
  return std::string(whole_text);
}

std::expected<SseEvent, BackendError> parse_sse_line(std::string_view line) {
  using Kind = SseEvent::Kind;
  std::string_view text = trim(line);
  if (text.empty() || !text.starts_with("data:")) return SseEvent{Kind::skip, {}};
  text = trim_start(text.substr(5));
  if (text == "[DONE]") return SseEvent{Kind::done, {}};

  nlohmann::json chunk;
  try {
    chunk = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(BackendError::internal(e.what()));
  }
  if (error_member(chunk)) return SseEvent{Kind::error, error_message_of(chunk, text)};

  const std::string* reasoning = nullptr;
  const std::string* content = nullptr;
  bool finished = false;
  if (auto choices = chunk.is_object() ? chunk.find("choices") : chunk.end();
      choices != chunk.end() && choices->is_array() && !choices->empty()) {
    const nlohmann::json& first = (*choices)[0];
    if (first.is_object()) {
      if (auto delta = first.find("delta"); delta != first.end()) {
        reasoning = text_at(*delta, "reasoning_content");
        content = text_at(*delta, "content");
        if (reasoning && reasoning->empty()) reasoning = nullptr;
        if (content && content->empty()) content = nullptr;
      }
      finished = text_at(first, "finish_reason") != nullptr;
    }
  }
  if (reasoning && content) return SseEvent{Kind::text, *reasoning + "</think>" + *content};
  if (reasoning) return SseEvent{Kind::text, *reasoning};
  if (content) return SseEvent{Kind::text, *content};
  if (finished) return SseEvent{Kind::done, {}};
  return SseEvent{Kind::skip, {}};
}

PromptStreamStep prompt_stream_step(std::string_view line) {
  const std::string_view payload = line.starts_with("data: ") ? line.substr(6) : line;
  PromptStreamStep step;
  if (payload == "[DONE]") {
    step.finish = true;
    return step;
  }
  auto obj = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return step;
  if (error_member(obj)) {
    step.error = error_message_of(obj, payload);
    step.finish = true;
    return step;
  }
  if (const std::string* content = text_at(obj, "content"); content && !content->empty()) step.text = *content;
  if (obj.is_object()) {
    auto stop = obj.find("stop");
    step.finish = stop != obj.end() && stop->is_boolean() && stop->get<bool>();
  }
  return step;
}

void LineFramer::compact() {
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = scan_ = 0;
  } else if (start_ >= 4096 && start_ >= buf_.size() / 2) {
    // Moving at most as many bytes as were consumed keeps the total work linear.
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
}

}  // namespace quorva::llm::server::protocol
