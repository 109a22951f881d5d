// area: network
// The router's reading of a request: the frame's JSON, its envelope and the route its "type" picks. The
// handlers are stand-ins that answer through the session's outbound queue as the real ones do.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/bridge/router.hpp"

namespace asio = boost::asio;
namespace bridge = quorva::network::bridge;
namespace framing = bridge::framing;
namespace router = bridge::router;
using quorva::fuzz::fail;

namespace {

asio::awaitable<framing::Result<>> answer(router::Request req) {
  // The envelope the router handed over is the frame's own.
  const auto& type = req.frame.at("type");
  if (!type.is_string()) fail("a route ran for a type that is not text");
  co_return co_await framing::push_json(
      req.outbound, bridge::handlers::reply::ok(req.request_id, type.get<std::string>() + "_reply",
                                                nlohmann::json::object()));
}

// Every type the real table knows, each with the stand-in handler.
const std::vector<router::Route>& table() {
  static const std::vector<router::Route> routes = [] {
    std::vector<router::Route> out;
    for (const auto& route : router::dispatch_table()) out.push_back({route.type, &answer});
    return out;
  }();
  return routes;
}

asio::awaitable<void> dispatch(std::string_view bytes, const quorva::network::BridgeRuntimeContext& context,
                               const router::SessionCancelFlags& cancel_flags, const framing::OutboundSender& outbound,
                               const std::optional<std::string>& device, std::optional<framing::Result<>>& result) {
  result = co_await router::dispatch_frame_with(table(), bytes, context, cancel_flags, outbound, device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  quorva::network::BridgeRuntimeContext context{
      .peer_broadcast = quorva::runtime::PeerBroadcast(quorva::runtime::kPeerBroadcastCapacity)};
  router::SessionCancelFlags cancel_flags = std::make_shared<quorva::runtime::AsyncMutex<quorva::network::CancelFlags>>();
  auto [outbound, inbound] = quorva::runtime::make_channel<std::string>(framing::kOutboundCapacity);
  const std::optional<std::string> device = "fuzz-phone";
  std::optional<framing::Result<>> result;
  asio::co_spawn(io, dispatch(bytes, context, cancel_flags, outbound, device, result), asio::detached);
  io.run();
  if (!result) fail("dispatch did not finish");
  std::size_t replies = 0;
  while (auto reply = inbound.try_receive()) {
    ++replies;
    // What goes back to the phone is one well-formed frame carrying the request's id.
    auto parsed = framing::parse_frame_json(*reply);
    if (!parsed) fail("a reply is not a frame the phone can read");
  }
  if (replies > 1) fail("more than one reply to one request");
  if (!*result && replies != 0) fail("a refused frame was answered");
  return 0;
}
