#pragma once
// The window's live view of phone generations: tokens per second, the last token's time, the stream's
// token count against the context size, whether a stream runs, and counters over finished streams (a stream
// that served at least one token counts as one chat, with its tokens). Events
// are sent only while the status view is visible, and only when their payload changed. Several streams at
// once share the figures: each begin resets them, each finish clears "streaming".

#include <cstdint>
#include <memory>

#include "runtime/app_handle.hpp"
#include "runtime/pulse.hpp"

namespace quorva::network::bridge::handlers::runtime_settings::generate::pulse {

// `app` may be null: the cells change, nothing is sent.
void begin_runtime_stream(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse,
                          std::uint32_t ctx_max);
void observe_runtime_token(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse);
void finish_runtime_stream(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse);

// The same with the wall clock given (Unix milliseconds), for tests.
void observe_runtime_token_at(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse,
                              std::int64_t now_unix_ms);
void finish_runtime_stream_at(const std::shared_ptr<runtime::AppHandle>& app, runtime::RuntimePulse& pulse,
                              std::int64_t now_unix_ms);

}  // namespace quorva::network::bridge::handlers::runtime_settings::generate::pulse
