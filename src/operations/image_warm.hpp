#pragma once
// The warm-up that follows a change of the active image model, run for the window's activation, a phone's
// and the program's start-up: load the model into the resident image server (or tear the server down when
// no model is active), telling phones the warm state and, when a window handle is given, the window its
// progress. Failures end here: they are reported and logged, never returned.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image/runner/server_supervisor.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/cells.hpp"

namespace quorva::operations::image_warm {

// {"model_id": text or null, "stage": "warming" | "warm" | "failed"}
std::string progress_payload(const std::optional<std::string>& model_id, std::string_view stage);

// Sends {"model_id", "type": "image_model_warm_changed", "warm", "warm_state"} to every connected phone;
// with none connected the message is dropped.
void broadcast_image_warm_changed(const runtime::PeerBroadcast& peers, std::string_view model_id,
                                  image::runner::server_supervisor::ImageWarmState state);

struct WarmTask {
  std::shared_ptr<runtime::AppHandle> window;  // none: no window events
  std::optional<std::string> model_id;          // none: tear the resident server down
  runtime::PeerBroadcast peers;
  std::optional<std::filesystem::path> running_llm_path;
  image::runner::server_supervisor::WarmContext context;
  // Where the "did not complete" record goes, with its short "target" field.
  std::string_view log_target;
  std::string_view short_target;
  // The resident server's activation epoch when the caller changed the active model: a teardown since then
  // (a later clear, an unload) means this warm must not load anything ("cancelled").
  std::optional<std::uint64_t> activation_epoch;
  std::shared_ptr<image::ImageContext> image;
};

// With a model: "warming" to the phones, then (when the server program exists) "warming" to the window and
// the warm itself; success ends with "warm" to both, failure with "failed" to the window and "idle" to the
// phones. Without a model: teardown, then "warm" with a null id to the window and nothing to the phones.
boost::asio::awaitable<void> run_warm_up(WarmTask task);

}  // namespace quorva::operations::image_warm
