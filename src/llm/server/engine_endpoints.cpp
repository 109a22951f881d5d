/*
 * Resolves the engine's paths on each call: a set field is returned as it stands, an empty one
 * means the default.
 */
#include "llm/server/engine_endpoints.hpp"

#include "config/paths.hpp"

namespace quorva::llm::server {

std::filesystem::path EngineEndpoints::resolved_install_root() const {
  return install_root.empty() ? config::app_data_dir() / "llama" : install_root;
}

// The default follows a custom root: install_root "/x" with no record set gives
// "/x/llama-server.pid.json".
std::filesystem::path EngineEndpoints::resolved_server_record() const {
  return server_record.empty() ? resolved_install_root() / "llama-server.pid.json" : server_record;
}

// Unlike the record, the default ignores install_root.
std::filesystem::path EngineEndpoints::resolved_logs_dir() const {
  return logs_dir.empty() ? config::logs_dir() : logs_dir;
}

}  // namespace quorva::llm::server
