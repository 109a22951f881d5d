/*
 * Deletes a model file at a phone's request and tells the phones the outcome. The handler settles
 * on one id, copies the settings, and hands the places derived from them to the sidecar code
 * together with the running model's path and the server child. Success produces a broadcast and
 * then a reply to the asking phone; failure produces only an error reply.
 */
#include "network/bridge/handlers/models.hpp"

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/handlers/reply.hpp"

namespace quorva::network::bridge::handlers::models {
namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<framing::Result<>> push_delete_model_error(const framing::OutboundSender& outbound,
                                                           const std::optional<std::string>& request_id,
                                                           std::string model_id, std::string_view reason) {
  // Built with reply::ok because the frame carries the model id beside the reason; the type string
  // alone marks it as an error.
  json payload = json::object();
  payload["model_id"] = std::move(model_id);
  payload["reason"] = reason;
  co_return co_await framing::push_json(outbound, reply::ok(request_id, "delete_model_error", std::move(payload)));
}

asio::awaitable<framing::Result<>> handle_delete_model(router::Request request) {
  const auto& rid = request.request_id;
  if (!rid) co_return framing::Result<>{};
  const auto& context = request.context;
  // A view into request.frame, which outlives it here. A string "model_id" wins, and "id" is read
  // only when that is absent or not a string. With neither, the view stays empty and the id check
  // below refuses it with "io" and an empty model id.
  std::string_view given;
  if (auto it = request.frame.find("model_id"); it != request.frame.end() && it->is_string())
    given = it->get_ref<const std::string&>();
  else if (auto alt = request.frame.find("id"); alt != request.frame.end() && alt->is_string())
    given = alt->get_ref<const std::string&>();
  const std::string id(diagnostics::text::trim(given));
  if (!valid_model_id(id)) co_return co_await push_delete_model_error(request.outbound, rid, "", "io");

  // Copies the settings inside a narrow scope so that the read guard is released before the
  // deletion is awaited.
  config::DesktopSettings settings;
  {
    auto live = co_await context.settings->read();
    settings = *live;
  }
  auto places = llm::server::sidecar::ModelPlaces::of(settings);
  auto deleted = co_await llm::server::sidecar::delete_model_file_async(std::move(places), id, context.running_model_path,
                                                                        context.llama_server_child);
  if (deleted) {
    log::info(kTarget, "bridge: delete_model ok", {{"rid", *rid}});
    json removed = json::object();
    removed["type"] = "model_removed";
    // Carries the trimmed id, the same one the deletion used. The send result is dropped, so the
    // outcome of the broadcast does not change the reply.
    removed["model_id"] = id;
    (void)context.peer_broadcast.send(std::move(removed));
    log::info(kTarget, "bridge: model_removed broadcast sent", {{"id_len", id.size()}});
    json payload = json::object();
    payload["model_id"] = id;
    co_return co_await framing::push_json(request.outbound, reply::ok(rid, "delete_model_ok", std::move(payload)));
  }
  // Only a missing model gets its own reason. Every other failure becomes "io" for the phone, and
  // an excerpt of its text goes to the log.
  if (deleted.error().kind == llm::BackendError::Kind::model_not_found) {
    log::info(kTarget, "bridge: delete_model rejected", {{"rid", *rid}, {"reason", "not_found"}});
    co_return co_await push_delete_model_error(request.outbound, rid, id, "not_found");
  }
  log::warn(kTarget, "bridge: delete_model failed", {{"rid", *rid}, {"error", framing::excerpt_200(deleted.error().text())}});
  co_return co_await push_delete_model_error(request.outbound, rid, id, "io");
}

}  // namespace quorva::network::bridge::handlers::models
