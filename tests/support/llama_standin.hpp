#pragma once
// Driving the stand-in llama-server (tests/support/programs/llama-server.cpp) from tests: model files that
// choose its behaviour, private copies of the program, what it recorded of its start, and servers that are
// not our children (leftovers of an earlier run).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorva::testing {

// The stand-in as built.
std::filesystem::path llama_standin();

// A copy of the stand-in at dir/llama-server. Tests that may reach the stale-server clean-up use their own
// copy: the clean-up matches the program's path and would otherwise hit other tests' servers.
std::filesystem::path private_llama_standin(const std::filesystem::path& dir);

// A small GGUF model whose "quorva.standin.behavior" key picks the stand-in's behaviour ("" for none).
std::string standin_gguf(const std::string& behavior = "", const std::string& architecture = "llama");

// A small GGUF model whose one tensor, "blk.0.attn_q.weight", has the ggml type `type`: from 40 on, a type
// ggml does not know, which the stand-in (as the real loader) refuses, while the program's own header check
// has no verdict on it.
std::string standin_gguf_with_tensor_type(std::uint32_t type);

// A small GGUF model on which the stand-in streams one token every `token_interval_us` microseconds.
std::string paced_standin_gguf(std::uint32_t token_interval_us);

// What the stand-in wrote to QUORVA_STANDIN_RECORD_FILE; null when nothing (yet).
nlohmann::json read_standin_record(const std::filesystem::path& record_file);

// A process started so that it is not our child (its parent exits at once), standard streams on the null
// device, our environment. Killed when the guard goes.
class Orphan {
 public:
  Orphan(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~Orphan();
  Orphan(const Orphan&) = delete;
  Orphan& operator=(const Orphan&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (up to 10 s) until the process runs `program`.
  bool wait_running(const std::filesystem::path& program) const;

 private:
  pid_t pid_ = -1;
};

// The process is gone or a zombie; waits up to `wait_ms` for it.
bool process_dead(pid_t pid, int wait_ms = 5000);

// Somebody else's HTTP server on a port, answering "/health" with 200: what the engine must never take for
// its own server.
class ForeignHealthServer {
 public:
  explicit ForeignHealthServer(std::uint16_t port);
  ~ForeignHealthServer();
  ForeignHealthServer(const ForeignHealthServer&) = delete;
  ForeignHealthServer& operator=(const ForeignHealthServer&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::testing
