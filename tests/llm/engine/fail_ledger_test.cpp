// The per-model count of failed starts.

#include <gtest/gtest.h>

#include "llm/engine/fail_ledger.hpp"

namespace quorva::llm::engine::fail_ledger {
namespace {

// Each row replays its letters for "m" on a ledger of its own, so no count carries over between
// rows. Two failures in a row set the tombstone, and a success removes the entry instead of
// setting it to zero: "fsf" ends at 1 and "ffs" ends with no snapshot at all.
TEST(ModelFailLedger, SequencesOfFailuresAndSuccesses) {
  struct Case {
    std::string steps;  // f: failure, s: success
    bool tombstoned;
    std::optional<std::uint32_t> count;
  } cases[] = {
      {"", false, std::nullopt},  {"f", false, 1u},   {"ff", true, 2u},          {"fff", true, 3u},
      {"fsf", false, 1u},         {"ffs", false, std::nullopt}, {"s", false, std::nullopt},
  };
  for (const auto& c : cases) {
    ModelFailLedger ledger;
    for (char step : c.steps) {
      if (step == 'f') ledger.record_failure("m", "code", "detail");
      else ledger.record_success("m");
    }
    EXPECT_EQ(ledger.is_tombstoned("m"), c.tombstoned) << c.steps;
    const auto snap = ledger.snapshot("m");
    // A missing snapshot maps to nullopt, which keeps "no entry" distinct from a count of 0.
    EXPECT_EQ(snap ? std::optional(snap->consecutive_fails) : std::nullopt, c.count) << c.steps;
    // Other models are untouched.
    EXPECT_FALSE(ledger.is_tombstoned("other"));
    EXPECT_FALSE(ledger.snapshot("other"));
  }
}

TEST(ModelFailLedger, KeepsTheLatestFailure) {
  ModelFailLedger ledger;
  const auto first = ledger.record_failure("m", "unsupported_arch", "newer architecture");
  EXPECT_EQ(first, (FailRecord{"unsupported_arch", "newer architecture", 1}));
  const auto second = ledger.record_failure("m", "model_too_large", "out of memory");
  // The count belongs to the model, not to the code: a different code replaces the text and still
  // raises 1 to 2.
  EXPECT_EQ(second, (FailRecord{"model_too_large", "out of memory", 2}));
  EXPECT_EQ(ledger.snapshot("m"), second);

  EXPECT_TRUE(make_shared_ledger()->value.empty());
}

}  // namespace
}  // namespace quorva::llm::engine::fail_ledger
