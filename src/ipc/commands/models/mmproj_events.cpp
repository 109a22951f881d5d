#include "ipc/commands/models/mmproj_events.hpp"

#include <cmath>
#include <limits>

#include "ipc/commands.hpp"
#include "llm/events.hpp"
#include "storage/json.hpp"

namespace quorva::ipc::commands::models::mmproj_events {

std::string MmprojInstallSimplePayload::to_json() const {
  storage::json::Writer w;
  w.begin_object().key("model_id").string(model_id);
  if (name) w.key("name").string(*name);
  w.end_object();
  return w.take();
}

std::string MmprojInstallProgressPayload::to_json() const {
  storage::json::Writer w;
  w.begin_object()
      .key("model_id")
      .string(model_id)
      .key("downloaded")
      .unsigned_integer(downloaded)
      .key("total")
      .unsigned_integer(total)
      .end_object();
  return w.take();
}

std::string MmprojInstallFailedPayload::to_json() const {
  storage::json::Writer w;
  w.begin_object().key("model_id").string(model_id).key("reason").string(reason).end_object();
  return w.take();
}

std::int32_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  if (std::isnan(percent)) return 0;
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  if (percent >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (percent <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(percent);
}

ProgressReporter::ProgressReporter(std::shared_ptr<runtime::AppHandle> app, std::string model_id)
    : app_(std::move(app)), model_id_(std::move(model_id)), last_(std::make_shared<std::atomic<std::int32_t>>(-1)) {}

void ProgressReporter::operator()(std::uint64_t downloaded, std::uint64_t total) const {
  const auto percent = progress_percent(downloaded, total);
  if (last_->exchange(percent) == percent) return;
  emit(app_, llm::events::kMmprojInstallProgress,
       MmprojInstallProgressPayload{model_id_, downloaded, total}.to_json());
}

}  // namespace quorva::ipc::commands::models::mmproj_events
