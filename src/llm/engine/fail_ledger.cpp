/*
 * Keeps a map entry per model id only while its failure streak lasts: a failure creates or grows
 * it, a success erases it.
 */
#include "llm/engine/fail_ledger.hpp"

#include <limits>

namespace quorva::llm::engine::fail_ledger {

bool ModelFailLedger::is_tombstoned(std::string_view id) const {
  auto it = records_.find(std::string(id));
  // With kTombstoneAfter at 1, one failure still allows another start and a second blocks it; an
  // unknown id is never blocked.
  return it != records_.end() && it->second.consecutive_fails > kTombstoneAfter;
}

FailRecord ModelFailLedger::record_failure(std::string_view id, std::string_view code, std::string_view detail) {
  ++failures_recorded_;
  FailRecord& r = records_[std::string(id)];
  // Wrapping to 0 would lift the tombstone.
  if (r.consecutive_fails < std::numeric_limits<std::uint32_t>::max()) ++r.consecutive_fails;
  r.code = std::string(code);
  r.detail = std::string(detail);
  // Returned as a copy, so prepare_once can read it after releasing the ledger's mutex.
  return r;
}

void ModelFailLedger::record_success(std::string_view id) { records_.erase(std::string(id)); }

std::optional<FailRecord> ModelFailLedger::snapshot(std::string_view id) const {
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

SharedLedger make_shared_ledger() { return std::make_shared<runtime::PlainCell<ModelFailLedger>>(); }

}  // namespace quorva::llm::engine::fail_ledger
