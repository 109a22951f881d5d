/*
 * Answers two model requests: the list of models with the active one, and the curated sections
 * worked out from the probed hardware. Each handler reads what it needs from the app state, which
 * may already be gone, builds a JSON payload and pushes one reply under the request's id.
 */
#include "network/bridge/handlers/models.hpp"

#include "diagnostics/log.hpp"
#include "llm/curated_fit.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/server/scan.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "operations/models/activation.hpp"

namespace quorva::network::bridge::handlers::models {
namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<framing::Result<>> handle_list_models(router::Request request) {
  std::vector<llm::ModelInfo> listed;
  std::optional<std::string> active;
  // Without the app state both values stay unset, and a reply still goes out.
  if (auto state = request.context.state.lock()) {
    const auto operation = state->models_context();
    // Drops the strong reference before suspending, so a slow listing does not keep the app state
    // alive.
    state.reset();
    auto found = co_await operations::models::list_models(operation);
    listed = std::move(found.models);
    active = std::move(found.active);
  }
  json entries = json::array();
  for (auto& e : llm::server::scan::phone_model_entries(std::move(listed), active)) entries.push_back(std::move(e));
  json payload = json::object();
  payload["models"] = std::move(entries);
  auto frame = reply::ok(request.request_id, "list_models_reply", std::move(payload));
  co_return co_await framing::push_json(request.outbound, std::move(frame));
}

asio::awaitable<framing::Result<>> handle_list_curated_llm_models(router::Request request) {
  llm::Endpoints hardware;
  if (auto state = request.context.state.lock()) hardware = state->engine_record().installer.hardware;
  const auto caps = co_await llm::hardware::probe(std::move(hardware));
  const auto sections = llm::curated_fit::curated_for_host(caps);
  std::size_t count = 0;
  for (const auto& s : sections) count += s.models.size();
  log::info(kTarget, "bridge: list_curated_llm_models reply",
            {{"rid", request.request_id ? *request.request_id : std::string("-")},
             {"sections", sections.size()},
             {"models", count}});
  json payload = json::object();
  // sections_json returns text; parsing it nests the sections as JSON values instead of sending
  // one quoted string.
  payload["sections"] = json::parse(llm::curated_fit::sections_json(sections));
  co_return co_await framing::push_json(request.outbound,
                                        reply::ok(request.request_id, "list_curated_llm_models_reply", payload));
}

}  // namespace quorva::network::bridge::handlers::models
