/*
 * Feeds text frames to the bridge's dispatcher and checks the routing, logging, replies and errors
 * that follow. The Router fixture runs dispatch_frame_with on a small stub table; each named stub
 * records its request through a global pointer, then pushes a reply into the outbound queue, which
 * the test drains and compares. The plain tests further down need no stubs to run: they compare
 * the real dispatch_table() with a literal list and with what each area's add_routes yields, and
 * check how RouteList resolves an alias.
 */
#include "network/bridge/router.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "network/bridge/handlers/chat.hpp"
#include "network/bridge/handlers/director.hpp"
#include "network/bridge/handlers/image_generation.hpp"
#include "network/bridge/handlers/images.hpp"
#include "network/bridge/handlers/models.hpp"
#include "network/bridge/handlers/pairing.hpp"
#include "network/bridge/handlers/reply.hpp"
#include "network/net_test_util.hpp"

namespace quorva::network::bridge::router {
namespace {

using framing::BridgeServerError;

// What the stub handlers saw.
struct Seen {
  // The name the stub was instantiated with, which differs from the frame's type when the frame
  // came in through an alias.
  std::string handler;
  std::string type;
  std::optional<std::string> request_id;
  std::optional<std::string> device_id;
};
// The table holds plain function addresses, which cannot capture a fixture, so the stubs find the
// running test's vector here. It is null outside a Router test, so a stub must run only inside
// one.
std::vector<Seen>* g_seen = nullptr;

// One body serves several handlers: each Name gives its own function with its own address, while
// two routes using the same Name share one address.
template <const char* Name>
boost::asio::awaitable<framing::Result<>> stub(Request req) {
  g_seen->push_back({Name, req.frame.at("type").get<std::string>(), req.request_id, req.device_id});
  // The push result is the handler's own result, so a closed queue surfaces as a handler error.
  co_return co_await framing::push_json(
      req.outbound,
      handlers::reply::ok(req.request_id, std::string(Name) + "_reply", nlohmann::json::object()));
}

// Returns an error without queueing a reply. The RouteList test never runs it and uses only its
// address, to recognise the handler.
boost::asio::awaitable<framing::Result<>> failing(Request) {
  co_return std::unexpected(BridgeServerError::of(BridgeServerError::Kind::not_your_request));
}

// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char kListModels[] = "list_models";
constexpr char kListLoras[] = "list_loras";

// Covers the cases dispatch must tell apart: a plain route, two types on one handler, a handler
// that fails, and a listed type whose handler is null.
constexpr Route kStubTable[] = {
    {"list_models", &stub<kListModels>},
    {"list_loras", &stub<kListLoras>},
    {"list_image_loras", &stub<kListLoras>},
    {"cancel_image_generation", &failing},
    {"generate", nullptr},  // not built yet
};

struct Router : ::testing::Test {
  std::vector<Seen> seen;
  BridgeRuntimeContext context{.peer_broadcast = runtime::PeerBroadcast(runtime::kPeerBroadcastCapacity)};
  SessionCancelFlags cancel_flags = std::make_shared<runtime::AsyncMutex<CancelFlags>>();
  // Holding both ends lets replies wait in the queue without a reader task, and lets a test close
  // the receiving end itself.
  std::pair<framing::OutboundSender, framing::OutboundReceiver> queue =
      runtime::make_channel<std::string>(framing::kOutboundCapacity);
  std::optional<std::string> device = "dev-1";
  testing::LogCapture logs;

  // GoogleTest builds a new fixture for each test, so every test starts with an empty record; the
  // destructor clears the pointer before the vector goes away.
  Router() { g_seen = &seen; }
  ~Router() override { g_seen = nullptr; }

  framing::Result<> dispatch(std::string_view text) {
    return testing::run_coro(
        dispatch_frame_with(kStubTable, text, context, cancel_flags, queue.first, device));
  }
  // Empties the queue without waiting: try_receive yields nothing once no reply is left. A second
  // call therefore returns only what was queued since the first.
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    while (auto r = queue.second.try_receive()) out.push_back(*r);
    return out;
  }
};

TEST_F(Router, RunsTheHandlerOfTheTypeWithTheEnvelopeAndSessionInputs) {
  EXPECT_TRUE(dispatch(R"({"type":"list_models","request_id":"r1","extra":[1]})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handler, "list_models");
  EXPECT_EQ(seen[0].request_id, "r1");
  EXPECT_EQ(seen[0].device_id, "dev-1");
  // The text can be compared exactly because nlohmann::json keeps object keys sorted, which puts
  // request_id before type.
  EXPECT_EQ(replies(), std::vector<std::string>{R"({"request_id":"r1","type":"list_models_reply"})"});
  auto received = logs.with_message("bridge: frame received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "quorva_desktop_lib::network::bridge::router");
  EXPECT_EQ(testing::LogCapture::field(received[0], "ty"), "list_models");
  EXPECT_EQ(testing::LogCapture::field(received[0], "rid"), "r1");
}

// A missing id and an explicit null count as the same thing: the reply still carries the
// request_id key, set to null, and the log shows a dash.
TEST_F(Router, ARequestWithoutIdIsDispatchedAndAnsweredWithNull) {
  EXPECT_TRUE(dispatch(R"({"type":"list_models"})"));
  EXPECT_TRUE(dispatch(R"({"type":"list_models","request_id":null})"));
  EXPECT_EQ(replies(), (std::vector<std::string>{R"({"request_id":null,"type":"list_models_reply"})",
                                                 R"({"request_id":null,"type":"list_models_reply"})"}));
  EXPECT_EQ(testing::LogCapture::field(logs.with_message("bridge: frame received")[0], "rid"), "-");
}

TEST_F(Router, AliasesReachTheSameHandler) {
  EXPECT_TRUE(dispatch(R"({"type":"list_image_loras","request_id":"a"})"));
  EXPECT_TRUE(dispatch(R"({"type":"list_loras","request_id":"b"})"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].handler, "list_loras");
  // The handler gets the frame as sent, so the alias spelling survives although the list_loras
  // handler ran.
  EXPECT_EQ(seen[0].type, "list_image_loras");
  EXPECT_EQ(seen[1].handler, "list_loras");
}

// Types match exactly: other case, a leading or trailing space and the empty string all miss.
// "generate" is in the table, but its null handler sends it down the same path. None of these is
// an error to the caller.
TEST_F(Router, UnknownOrUnbuiltTypesAreLoggedAndIgnored) {
  for (std::string_view text :
       {R"({"type":"LIST_MODELS"})", R"({"type":" list_models"})", R"({"type":"list_models "})",
        R"({"type":"generate","request_id":"g"})", R"({"type":""})"}) {
    EXPECT_TRUE(dispatch(text)) << text;
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(replies().empty());
  auto ignored = logs.with_message("bridge: ignoring unknown frame type");
  ASSERT_EQ(ignored.size(), 5u);
  EXPECT_EQ(ignored[0].level, log::Level::info);
  // Index 1 is the second input; its leading space shows that the type is logged untrimmed.
  EXPECT_EQ(testing::LogCapture::field(ignored[1], "ty"), " list_models");
}

TEST_F(Router, MalformedFramesFailWithoutAReply) {
  // The third frame names a type without a handler, which alone would be ignored with success. It
  // fails on its numeric request_id, so the envelope is checked before the missing handler
  // matters.
  for (std::string_view text :
       {R"({"request_id":"r"})", R"({"type":5})", R"({"type":"generate","request_id":7})", "[1]", "not json",
        R"({"type":"list_models")"}) {
    auto r = dispatch(text);
    // Must stop the test here, since calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), BridgeServerError::malformed_json()) << text;
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(replies().empty());
}

TEST_F(Router, AHandlerErrorAndAClosedQueueComeBackToTheSession) {
  auto r = dispatch(R"({"type":"cancel_image_generation","request_id":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BridgeServerError::Kind::not_your_request);
  // With the receiver closed the stub still runs, but its push fails, and dispatch hands that
  // error back.
  queue.second.close();
  auto closed = dispatch(R"({"type":"list_models","request_id":"late"})");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "backend error: outbound channel closed");
}

// Pins spelling and order, so a new route has to be entered here at its place, and in the area
// counts and the total of the next test.
TEST(DispatchTable, ListsEveryTypeOnceInOrderWithAliasesSharingAHandler) {
  std::vector<std::string_view> types;
  for (const Route& r : dispatch_table()) types.push_back(r.type);
  std::vector<std::string_view> expected = {"device_info",
                                            "pair_confirm",
                                            "pair_abort",
                                            "list_models",
                                            "list_curated_llm_models",
                                            "install_model",
                                            "set_active_model",
                                            "delete_model",
                                            "compose_image_prompt",
                                            "image_capabilities",
                                            "image_runner_status",
                                            "install_image_runner",
                                            "photomaker_status",
                                            "install_photomaker_v1",
                                            "uninstall_photomaker_v1",
                                            "flux_companion_status",
                                            "install_flux_companions",
                                            "cancel_install_flux_companions",
                                            "list_image_models",
                                            "list_curated_image_models",
                                            "set_active_image_model",
                                            "list_loras",
                                            "list_image_loras",
                                            "set_active_loras",
                                            "install_image_model",
                                            "install_lora",
                                            "install_image_lora",
                                            "delete_image_model",
                                            "delete_lora",
                                            "civitai_search",
                                            "civitai_version_by_hash",
                                            "install_civitai_model",
                                            "install_civitai_lora",
                                            "generate_image",
                                            "image_generate",
                                            "image_job_status",
                                            "cancel_image_generation",
                                            "tokenize",
                                            "cancel",
                                            "ctx_length_set",
                                            "generate",
                                            "generate_raw",
                                            "resume_generate",
                                            "director_settings_get",
                                            "director_settings_set"};
  EXPECT_EQ(types, expected);
  // An absent type gives null, and two absent types would compare equal; the list comparison above
  // is what shows that the names exist.
  auto handler_of = [](std::string_view type) {
    for (const Route& r : dispatch_table())
      if (r.type == type) return r.handler;
    return Handler{nullptr};
  };
  EXPECT_EQ(handler_of("list_image_loras"), handler_of("list_loras"));
  EXPECT_EQ(handler_of("image_generate"), handler_of("generate_image"));
  EXPECT_EQ(handler_of("install_image_lora"), handler_of("install_lora"));
}

// The areas' counts add up to the total: 3 + 5 + 25 + 4 + 6 + 2 = 45. Moving an area within this
// array changes the joined order and fails the comparison.
TEST(DispatchTable, IsTheAreasRoutesAreaAfterArea) {
  struct Area {
    const char* name;
    void (*add)(RouteList&);
    std::size_t count;
  };
  const Area areas[] = {{"pairing", handlers::pairing::add_routes, 3},
                        {"models", handlers::models::add_routes, 5},
                        {"images", handlers::images::add_routes, 25},
                        {"image_generation", handlers::image_generation::add_routes, 4},
                        {"chat", handlers::chat::add_routes, 6},
                        {"director", handlers::director::add_routes, 2}};
  std::vector<std::string_view> joined;
  for (const auto& area : areas) {
    RouteList list;
    area.add(list);
    const auto routes = std::move(list).take();
    EXPECT_EQ(routes.size(), area.count) << area.name;
    // These views outlive routes, so the type texts need storage that lasts longer than the list,
    // as string literals have.
    for (const Route& r : routes) joined.push_back(r.type);
  }
  std::vector<std::string_view> table;
  for (const Route& r : dispatch_table()) table.push_back(r.type);
  EXPECT_EQ(joined, table);
  EXPECT_EQ(table.size(), 45u);
  // A set drops duplicates, so 45 entries left means that no type is listed twice.
  EXPECT_EQ(std::set<std::string_view>(table.begin(), table.end()).size(), 45u);
}

TEST(RouteList, AnAliasTakesTheHandlerOfAnEarlierRouteOnly) {
  RouteList list;
  list.add("list_loras", &failing);
  list.alias("list_image_loras", "list_loras");
  // The target is looked up when alias is called, so it must already have been added. The failed
  // call leaves no entry behind: the list still has two routes afterwards.
  EXPECT_THROW(list.alias("image_generate", "generate_image"), std::logic_error);
  const auto routes = std::move(list).take();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].type, "list_image_loras");
  EXPECT_EQ(routes[1].handler, &failing);
}

// Runs without the fixture and without a device id; g_seen is null here, which is fine because the
// null route calls no stub.
TEST(DispatchFrame, ATypeWhoseHandlerIsNotBuiltYetGetsNoReply) {
  testing::LogCapture logs;
  BridgeRuntimeContext context{.peer_broadcast = runtime::PeerBroadcast(runtime::kPeerBroadcastCapacity)};
  auto flags = std::make_shared<runtime::AsyncMutex<CancelFlags>>();
  auto [tx, rx] = runtime::make_channel<std::string>(framing::kOutboundCapacity);
  auto r = testing::run_coro(
      dispatch_frame_with(kStubTable, R"({"type":"generate","request_id":"t"})", context, flags, tx, std::nullopt));
  EXPECT_TRUE(r);
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_EQ(logs.with_message("bridge: ignoring unknown frame type").size(), 1u);
}

}  // namespace
}  // namespace quorva::network::bridge::router
