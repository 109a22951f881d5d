#pragma once
// The start-up pre-flight probe of the shell's hard prerequisites, and the process-wide record of its
// result that the "preflight_report" command reads. On Linux there is nothing to check: both flags are true.

#include <optional>

namespace quorva::preflight {

struct PreflightResult {
  bool webview2 = false;
  bool vcredist = false;
  friend bool operator==(const PreflightResult&, const PreflightResult&) = default;
};

// Emits one INFO event and answers true, true.
PreflightResult probe();

// Start-up stores the probe's result once; readers get nothing before that.
void store_snapshot(PreflightResult result);
std::optional<PreflightResult> preflight_snapshot();

}  // namespace quorva::preflight
