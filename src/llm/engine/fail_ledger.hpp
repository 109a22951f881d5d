#pragma once
// Per-model count of failed server starts in a row, so the engine stops restarting a model that is itself
// the reason the server fails. In memory only: every run of the watcher starts with a clean ledger.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/cells.hpp"

namespace quorva::llm::engine::fail_ledger {

struct FailRecord {
  std::string code;
  std::string detail;
  std::uint32_t consecutive_fails = 0;

  friend bool operator==(const FailRecord&, const FailRecord&) = default;
};

class ModelFailLedger {
 public:
  // From the second failure in a row on.
  static constexpr std::uint32_t kTombstoneAfter = 1;

  bool is_tombstoned(std::string_view id) const;
  // Counts one more failure (saturating) and keeps the latest code and detail.
  FailRecord record_failure(std::string_view id, std::string_view code, std::string_view detail);
  void record_success(std::string_view id);
  std::optional<FailRecord> snapshot(std::string_view id) const;
  bool empty() const { return records_.empty(); }
  // Failures recorded since the ledger was made, for any model: tells whether an attempt counted one.
  std::uint64_t failures_recorded() const { return failures_recorded_; }

 private:
  std::unordered_map<std::string, FailRecord> records_;
  std::uint64_t failures_recorded_ = 0;
};

// The watcher's ledger, shared with every preparation it runs. Each use takes the mutex for one operation.
using SharedLedger = std::shared_ptr<runtime::PlainCell<ModelFailLedger>>;
SharedLedger make_shared_ledger();

}  // namespace quorva::llm::engine::fail_ledger
