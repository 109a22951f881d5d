#pragma once
// Where the engine's llama-server lives and how long the launch code waits for it. Production uses the
// defaults; tests pass their own free ports and temporary folders.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorva::llm::server {

inline constexpr std::string_view kEngineHost = "127.0.0.1";
inline constexpr std::uint16_t kEnginePort = 11435;

struct EngineEndpoints {
  // The engine server's port on the loopback address; also the port number the stale-server match looks for.
  std::uint16_t port = kEnginePort;
  // The server program's install root; empty: the "llama" folder of the application data directory.
  std::filesystem::path install_root;
  // The record of the last server we started (pid, start time, program); empty: "llama-server.pid.json"
  // in the install root.
  std::filesystem::path server_record;
  // The folder of "engine-load.log"; empty: the application's logs folder.
  std::filesystem::path logs_dir;

  // The readiness budget of the callers that wait for a (re)started server.
  std::chrono::milliseconds ready_budget{60'000};
  // The readiness wait's probe time-out and its pause after an unhealthy probe.
  std::chrono::milliseconds ready_probe_timeout{250};
  std::chrono::milliseconds ready_probe_pause{250};

  // Smoke test: time-out of each health probe (connect and whole request), the most health attempts and
  // the pause between them.
  std::chrono::milliseconds smoke_http_timeout{500};
  // The smoke test's one chat request: on a CPU-only host the first token after a cold load takes seconds.
  std::chrono::milliseconds smoke_chat_timeout{30'000};
  unsigned smoke_health_attempts = 120;
  std::chrono::milliseconds smoke_health_pause{500};

  // The engine watcher: the pause between health probes of a running server (also its step while the model
  // is unloaded) and the probe's time-out (also the first probe of each preparation).
  std::chrono::milliseconds watcher_period{5'000};
  std::chrono::milliseconds watcher_probe_timeout{200};
  // A phone's chat request: the time-out of the health probe before it is served (when no re-warm ran).
  std::chrono::milliseconds generate_probe_timeout{200};

  // How long a start waits for the engine port to come free after the stale clean-up killed its holder.
  std::chrono::milliseconds port_release_wait{2'000};

  std::filesystem::path resolved_install_root() const;
  std::filesystem::path resolved_server_record() const;
  std::filesystem::path resolved_logs_dir() const;
};

}  // namespace quorva::llm::server
