// Short requests whose body the caller takes piece by piece, and the connect/time-out split of failures.
#include "runtime/http/client.hpp"

#include <gtest/gtest.h>

#include "support/fake_sse_server.hpp"
#include "test_server.hpp"

namespace quorva::runtime::http {
namespace {

using Kind = Error::Kind;

Options loopback() {
  Options o;
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(20);
  o.allow_loopback_http = true;
  return o;
}

Request get(std::string url) { return Request{std::move(url), std::nullopt, {}}; }

TEST(HttpChunks, PiecesReachTheCallerAndEitherHookEndsTheTransfer) {
  testing::HttpTestServer server;
  std::string got;
  std::size_t pieces = 0;
  BodyHooks hooks;
  hooks.on_head = [](const Head& h) { return h.success(); };
  hooks.on_chunk = [&](std::string_view piece) {
    got.append(piece);
    ++pieces;
    return true;
  };
  auto head = fetch_chunks(get(server.url("/chunked/50000")), loopback(), hooks);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(got, std::string(50000, 'x'));
  EXPECT_GT(pieces, 1u);

  // A head refused: no byte of its body is handed over, and the status stays known.
  got.clear();
  auto refused = fetch_chunks(get(server.url("/status/503")), loopback(), hooks);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::sink);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_TRUE(got.empty());

  // The caller's own cap: stop after the first piece.
  BodyHooks capped;
  capped.on_chunk = [&](std::string_view) { return false; };
  auto stopped = fetch_chunks(get(server.url("/chunked/50000")), loopback(), capped);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, Kind::sink);
  EXPECT_FALSE(stopped.error().connecting);

  // The layer's own cap does not apply to this shape.
  Options small = loopback();
  small.max_body_bytes = 10;
  EXPECT_TRUE(fetch_chunks(get(server.url("/bytes/100")), small, {}).has_value());
}

TEST(HttpChunks, FailuresSayWhetherTheConnectionStood) {
  testing::HttpTestServer server;
  auto refused = fetch_chunks(get("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/"),
                              loopback(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::connect);
  EXPECT_TRUE(refused.error().connecting);

  Options quick = loopback();
  quick.total_timeout = std::chrono::milliseconds(300);
  auto late = fetch_chunks(get(server.url("/stall")), quick, {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, Kind::timeout);
  EXPECT_FALSE(late.error().connecting);

  // The same through the whole-body shape.
  auto whole = fetch(get(server.url("/stall")), quick);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind, Kind::timeout);
  EXPECT_FALSE(whole.error().connecting);
}

}  // namespace
}  // namespace quorva::runtime::http
