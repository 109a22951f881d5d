#pragma once
// The projector events of a model install ("mmproj_install:*"), sent by the finalisation and by the late
// projector install, and the progress reporter both hand to the projector download. Keys in the order
// below; an absent optional member is left out, never written as null.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/app_handle.hpp"

namespace quorva::ipc::commands::models::mmproj_events {

struct MmprojInstallSimplePayload {
  std::string model_id;
  std::optional<std::string> name;
  std::string to_json() const;  // {"model_id","name"?}
};

struct MmprojInstallProgressPayload {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string to_json() const;  // {"model_id","downloaded","total"}
};

struct MmprojInstallFailedPayload {
  std::string model_id;
  std::string reason;
  std::string to_json() const;  // {"model_id","reason"}
};

// downloaded / total * 100 as a whole percentage: truncated, saturated to the 32-bit range, 0 for a total of
// 0 or a result that is not a number.
std::int32_t progress_percent(std::uint64_t downloaded, std::uint64_t total);

// The projector progress callback: "mmproj_install:progress" whenever the whole percentage differs from the
// last one sent (the first call always sends). Copies share the last percentage.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<runtime::AppHandle> app, std::string model_id);
  void operator()(std::uint64_t downloaded, std::uint64_t total) const;

 private:
  std::shared_ptr<runtime::AppHandle> app_;
  std::string model_id_;
  std::shared_ptr<std::atomic<std::int32_t>> last_;
};

}  // namespace quorva::ipc::commands::models::mmproj_events
