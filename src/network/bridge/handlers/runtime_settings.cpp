/*
 * Handles two small phone requests: cancel raises a flag that the running generation shares, and
 * tokenize answers with an estimate made from the text's length alone.
 */
#include "network/bridge/handlers/runtime_settings.hpp"

#include "diagnostics/log.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::runtime_settings {

boost::asio::awaitable<framing::Result<>> handle_cancel(router::Request request) {
  if (!request.request_id) co_return framing::Result<>{};
  // The guard lives until the coroutine ends, so the entry found stays valid while its flag is
  // raised.
  auto flags = co_await request.cancel_flags->lock();
  if (auto it = flags->find(*request.request_id); it != flags->end()) {
    it->second->store(true);
    log::info("quorva_desktop_lib::network::bridge::handlers::runtime_settings", "bridge: cancel signalled",
              {{"request_id", *request.request_id}});
  }
  co_return framing::Result<>{};
}

// Adding 1 for a remainder rounds up without the overflow that size + 3 could cause: 9 bytes give
// 2 + 1 = 3.
std::uint64_t estimate_tokens(std::string_view text) { return text.size() / 4 + (text.size() % 4 != 0 ? 1 : 0); }

boost::asio::awaitable<framing::Result<>> handle_tokenize(router::Request request) {
  // A missing or non-string text counts as empty and gives 0 tokens.
  std::string_view text;
  if (const auto it = request.frame.find("text"); it != request.frame.end() && it->is_string())
    text = it->get_ref<const std::string&>();
  nlohmann::json payload = nlohmann::json::object();
  payload["tokens"] = estimate_tokens(text);
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "tokenize_reply", std::move(payload)));
}

}  // namespace quorva::network::bridge::handlers::runtime_settings
