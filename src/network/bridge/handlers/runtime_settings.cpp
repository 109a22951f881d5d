#include "network/bridge/handlers/runtime_settings.hpp"

#include "diagnostics/log.hpp"

namespace quorva::network::bridge::handlers::runtime_settings {

boost::asio::awaitable<framing::Result<>> handle_cancel(router::Request request) {
  if (!request.request_id) co_return framing::Result<>{};
  auto flags = co_await request.cancel_flags->lock();
  if (auto it = flags->find(*request.request_id); it != flags->end()) {
    it->second->store(true);
    log::info("quorva_desktop_lib::network::bridge::handlers::runtime_settings", "bridge: cancel signalled",
              {{"request_id", *request.request_id}});
  }
  co_return framing::Result<>{};
}

}  // namespace quorva::network::bridge::handlers::runtime_settings
