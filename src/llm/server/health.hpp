#pragma once
// Whether the local llama-server is up: one plain GET of "/health", and a readiness wait that repeats it
// for a server the caller started.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "llm/server/engine_endpoints.hpp"
#include "runtime/process.hpp"

namespace quorva::llm::server::health {

// True when something on 127.0.0.1:`port` answered "/health" with a status from 200 to 299 within the
// time-out (connect and whole request). Whose server it is, is not asked.
boost::asio::awaitable<bool> probe(std::chrono::milliseconds timeout, std::uint16_t port = kEnginePort);
bool probe_blocking(std::chrono::milliseconds timeout, std::uint16_t port = kEnginePort);

// One GET of "/health" read two ways: reachable when any HTTP answer arrived (a loading server's 503
// counts), healthy when its status was 200 to 299.
struct HealthAnswer {
  bool reachable = false;
  bool healthy = false;
  friend bool operator==(const HealthAnswer&, const HealthAnswer&) = default;
};
boost::asio::awaitable<HealthAnswer> check(std::chrono::milliseconds timeout, std::uint16_t port = kEnginePort);
HealthAnswer check_blocking(std::chrono::milliseconds timeout, std::uint16_t port = kEnginePort);

// The watched child is alive, holds the listening socket of `port` and answers "/health" with 2xx.
// Blocking (the request and the socket table).
bool child_serves(const runtime::process::ExitWatch& child, std::uint16_t port, std::chrono::milliseconds timeout);

enum class ReadyOutcome { ready, timed_out, child_exited };
// "ready", "timed_out", "child_exited".
std::string_view to_string(ReadyOutcome outcome);

// Repeats child_serves (endpoints.ready_probe_timeout each; the pauses between them start at 10 ms and double
// up to endpoints.ready_probe_pause) until it holds or `budget` is spent; at least once, even with a zero
// budget. Ends at once with child_exited when the watched child exits, so a foreign process answering on the
// port is never taken for our server.
boost::asio::awaitable<ReadyOutcome> wait_for_ready(std::chrono::milliseconds budget,
                                                    runtime::process::ExitWatch child,
                                                    EngineEndpoints endpoints = {});

}  // namespace quorva::llm::server::health
