/*
 * Adapts the full host probe to the metrics loop: the returned callable owns its endpoints, and
 * each call blocks for a whole probe, which also replaces the latest snapshot, before copying the
 * panel's fields.
 */
#include "llm/hardware/host_metrics.hpp"

#include <string>

#include "llm/hardware/probe.hpp"

namespace quorva::llm::hardware {

runtime::system_metrics::HostProbe to_host_probe(const SystemCaps& caps) {
  runtime::system_metrics::HostProbe p;
  p.free_ram_bytes = caps.free_ram_bytes;
  p.total_ram_bytes = caps.total_ram_bytes;
  p.vram_used_mb = caps.vram_used_mb;
  p.vram_total_mb = caps.vram_total_mb;
  p.vram_free_mb = caps.vram_free_mb;
  p.gpu_class = std::string(to_string(caps.gpu_class));
  return p;
}

runtime::system_metrics::Probe host_metrics_probe(Endpoints endpoints) {
  return [endpoints = std::move(endpoints)] { return to_host_probe(probe_blocking(endpoints)); };
}

}  // namespace quorva::llm::hardware
