#pragma once
// The host-metrics loop's view of a probe: the memory and GPU-memory figures of the status panel.

#include "llm/endpoints.hpp"
#include "llm/hardware/system_caps.hpp"
#include "runtime/system_metrics.hpp"

namespace quorva::llm::hardware {

runtime::system_metrics::HostProbe to_host_probe(const SystemCaps& caps);
// The loop's probe: a blocking full probe turned into its sample record.
runtime::system_metrics::Probe host_metrics_probe(Endpoints endpoints = {});

}  // namespace quorva::llm::hardware
