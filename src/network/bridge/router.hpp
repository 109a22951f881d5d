#pragma once
// The one way from a bridge session into the request handlers: read the envelope of a complete request, log
// it, and run the handler its "type" names. Types are matched exactly; aliases share a handler. Each area
// of handlers registers its own routes; the router only puts the areas together.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/bridge/framing.hpp"
#include "network/bridge_runtime_context.hpp"

namespace quorva::network::bridge::router {

// A session's registry of the cancel flags of its own generations.
using SessionCancelFlags = runtime::SharedMutex<CancelFlags>;

// What a handler gets for one request. Valid until the handler returns; a task it starts copies what it
// keeps.
struct Request {
  const nlohmann::json& frame;  // the whole request object
  const std::optional<std::string>& request_id;
  const BridgeRuntimeContext& context;
  const SessionCancelFlags& cancel_flags;
  const framing::OutboundSender& outbound;
  const std::optional<std::string>& device_id;
};

// Handlers answer the phone themselves; an error result is for the session's log only.
using Handler = boost::asio::awaitable<framing::Result<>> (*)(Request);

struct Route {
  std::string_view type;
  Handler handler;  // null until its handler is built: the type is then treated as unknown
};

// What an area (network::bridge::handlers::<area>) adds its routes to, in the order of comparison.
class RouteList {
 public:
  void add(std::string_view type, Handler handler);
  // `type` reaches the handler of `of`, which must already be in the list (std::logic_error otherwise).
  void alias(std::string_view type, std::string_view of);

  std::vector<Route> take() && { return std::move(routes_); }

 private:
  std::vector<Route> routes_;
};

// The dispatch table, in the order of comparison: every area's routes, area after area.
std::span<const Route> dispatch_table();

// Parses the request and runs its handler to the end. MalformedJson (nothing sent) for a frame that is not
// JSON or has no usable envelope; an unknown type is logged and ignored. While attested clients are required,
// a session whose flag is not raised reaches only "device_info", "pair_confirm" and "pair_abort"; anything
// else is answered with the error "attestation_required" and runs nothing.
boost::asio::awaitable<framing::Result<>> dispatch_frame(std::string_view bytes,
                                                         const BridgeRuntimeContext& context,
                                                         const SessionCancelFlags& cancel_flags,
                                                         const framing::OutboundSender& outbound,
                                                         const std::optional<std::string>& device_id);

// The same over another table (tests plug stub handlers in here).
boost::asio::awaitable<framing::Result<>> dispatch_frame_with(std::span<const Route> table,
                                                              std::string_view bytes,
                                                              const BridgeRuntimeContext& context,
                                                              const SessionCancelFlags& cancel_flags,
                                                              const framing::OutboundSender& outbound,
                                                              const std::optional<std::string>& device_id);

}  // namespace quorva::network::bridge::router
