#pragma once
// Starting llama-server for a model, cleaning up leftover servers of this application, and smoke-testing a
// model on a temporary server.
//
// A start does not wait for the server to be ready (health::wait_for_ready does, with the child's exit
// watch). The child belongs to the caller, which keeps it in the `llama_server_child` slot and kills the
// previous one first; the Child guard kills and reaps it when dropped.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/backend_error.hpp"
#include "llm/runtime_overrides.hpp"
#include "llm/server/engine_endpoints.hpp"
#include "llm/server/spawn/stderr_capture.hpp"
#include "runtime/process.hpp"

namespace quorva::llm::server::spawn {

// A start that did not happen: not_found when the server program is missing, port_in_use when the engine
// port stays taken, otherwise the launcher's own error.
using runtime::process::SpawnError;

struct CapturedServer {
  runtime::process::Child child;
  stderr_capture::StderrHandle stderr_capture;
};

// Starts the server for the model from `program` with the merged launch settings: `settings_level` (the live
// settings' "active_runtime_config") under the model's sidecar record; standard streams to the null device.
// The engine port is test-bound first; when it is taken, the stale clean-up runs and the port must come free
// within endpoints.port_release_wait, else port_in_use and nothing is started. The started server is recorded
// for a later stale clean-up.
boost::asio::awaitable<std::expected<runtime::process::Child, SpawnError>> spawn_serve_detached(
    std::filesystem::path model_path, std::filesystem::path program, RuntimeOverrides settings_level,
    EngineEndpoints endpoints = {});

// The same with standard error captured.
boost::asio::awaitable<std::expected<CapturedServer, SpawnError>> spawn_serve_detached_capturing(
    std::filesystem::path model_path, std::filesystem::path program, RuntimeOverrides settings_level,
    EngineEndpoints endpoints = {});

// The program and arguments of a server start without starting anything; not_found when the program is
// missing. Blocking (sidecar, the model's header, maybe its tool template).
std::expected<runtime::process::Command, SpawnError> serve_command(const std::filesystem::path& model_path,
                                                                   const std::filesystem::path& program,
                                                                   const RuntimeOverrides& settings_level,
                                                                   const EngineEndpoints& endpoints = {});

// Environment removals for every llama-server child: the program reads LLAMA_ARG_* as flags and
// LLAMA_API_KEY as a key every request would then need.
std::vector<std::pair<std::string, std::optional<std::string>>> scrubbed_llama_env();

// Kills (SIGKILL) leftover servers, never waiting for them: first the server recorded at our last start,
// only when its start time and executable still match the record; then every process of our real user
// whose name holds "llama-server" and whose executable is `program`, or whose executable or command line
// holds "quorva" and whose command line holds the engine port. This process and its own children are never
// touched. Returns how many were killed. Blocking.
std::size_t kill_stale_quorva_processes(const std::filesystem::path& program, const EngineEndpoints& endpoints = {});

// The record of a started server. Blocking.
struct ServerRecord {
  int pid = 0;
  std::uint64_t start_time = 0;
  std::string exe;

  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};
std::optional<ServerRecord> read_server_record(const EngineEndpoints& endpoints);
void write_server_record(const EngineEndpoints& endpoints, const ServerRecord& record);
// The record of a running process from the process table; nothing when it is gone.
std::optional<ServerRecord> server_record_of(int pid);

// Kills the child, waits for it and its standard error, and hands over the capture.
boost::asio::awaitable<stderr_capture::Drained> stop_and_drain(runtime::process::Child& child,
                                                               stderr_capture::StderrHandle capture);

// Starts `program` on the model on a free loopback port chosen now, waits until it answers "/health",
// asks it for one token of a chat and stops it, on every path. Failures are BackendErrors; what the server
// wrote to standard error goes to "engine-load.log" whenever there is any.
boost::asio::awaitable<std::expected<void, BackendError>> smoke_test(std::filesystem::path model_path,
                                                                     std::filesystem::path program,
                                                                     EngineEndpoints endpoints = {});

// The smoke test's chat body: {"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":<stem>,
// "stream":false}.
std::string smoke_chat_body(const std::filesystem::path& model_path);

}  // namespace quorva::llm::server::spawn
