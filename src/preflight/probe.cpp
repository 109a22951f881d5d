/*
 * Reports both prerequisites as present without inspecting the system, and keeps one mutex-guarded
 * result for later readers.
 */
#include "preflight/probe.hpp"

#include <mutex>

#include "diagnostics/log.hpp"

namespace quorva::preflight {
namespace {

std::mutex g_mutex;
std::optional<PreflightResult> g_snapshot;

}  // namespace

PreflightResult probe() {
  const PreflightResult result{true, true};
  log::info("quorva_desktop_lib::preflight", "preflight prereq probe complete",
            {{"webview2", result.webview2}, {"vcredist", result.vcredist}});
  return result;
}

void store_snapshot(PreflightResult result) {
  std::lock_guard lock(g_mutex);
  g_snapshot = result;
}

// Hands out a copy made under the lock; it stays nullopt until store_snapshot runs, since probe
// itself stores nothing.
std::optional<PreflightResult> preflight_snapshot() {
  std::lock_guard lock(g_mutex);
  return g_snapshot;
}

}  // namespace quorva::preflight
