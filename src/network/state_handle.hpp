#pragma once
// What the bridge handlers reach of the application state beyond the cells they share: the engine's cells
// and record, and the one writer of the settings. The application state implements it; a bridge context
// holds it weakly, so a context never keeps the state alive (and the handlers need not name a type of the
// layer above them).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

#include "config/settings.hpp"
#include "llm/engine.hpp"
#include "network/image_services.hpp"

namespace quorva::network {

class StateHandle {
 public:
  virtual ~StateHandle() = default;

  virtual llm::engine::EngineContext engine_context() const = 0;
  virtual const llm::engine::EngineOptions& engine_record() const = 0;
  // Applies `change` to the live settings and saves them; the error is the save's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> change_settings(
      std::function<void(config::DesktopSettings&)> change) = 0;
  virtual ImageServices image_services() const = 0;
};

}  // namespace quorva::network
