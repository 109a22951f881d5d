#pragma once
// Records of work that phones started through the bridge. Their contents come with the bridge handlers.

#include <string>

namespace quorva::network::job_records {

// An image job started through the bridge, kept by job id.
struct BridgeImageJob {
  std::string owner_device_id;
};

// The token replay buffer of one bridge generation, kept by request id.
struct GenerateReplay {
  std::string text;
};

}  // namespace quorva::network::job_records
