#pragma once
// What the core sent out during a test: every message to the phones from the moment the test subscribed
// (kept across reads, so asking by type never loses what an earlier read took off the channel), and the
// payloads of the window's recorded events by name.

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/cells.hpp"
#include "support/recording_app_handle.hpp"

namespace quorva::testing {

class PhoneMessages {
 public:
  explicit PhoneMessages(runtime::BroadcastReceiver<nlohmann::json> receiver) : receiver_(std::move(receiver)) {}

  const std::vector<nlohmann::json>& all() {
    while (auto m = receiver_.try_receive()) seen_.push_back(std::move(*m));
    return seen_;
  }
  std::vector<nlohmann::json> of(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& m : all())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }

 private:
  runtime::BroadcastReceiver<nlohmann::json> receiver_;
  std::vector<nlohmann::json> seen_;
};

// The payloads of the window's events named `name`, parsed, in the order they were sent.
inline std::vector<nlohmann::json> window_payloads(const RecordingAppHandle& window, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : window.events())
    if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
  return out;
}

}  // namespace quorva::testing
