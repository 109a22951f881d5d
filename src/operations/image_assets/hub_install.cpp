/*
 * Turns a request for a hub file into an installed image model or LoRA. accept_hub_install checks
 * the request once and captures the live settings in an AcceptedInstall; the later steps take
 * their download folders from that value, so a settings change in between does not move a running
 * install. The window looks for a live row with take_up_hub_row and queues its own through
 * queue_hub_install. install_hub_row tries the file on disk, then a live row, then a new one, and
 * goes to the direct run_hub_install when the context has no queue.
 */
#include "operations/image_assets/hub_install.hpp"

#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "image/asset_path.hpp"
#include "runtime/blocking.hpp"
#include "operations/image_assets/queued_asset.hpp"

namespace quorva::operations::image_assets {
namespace asio = boost::asio;

namespace {

// The kind decides which extensions a reference may carry; a kind other than lora gets the model
// list.
std::span<const std::string_view> extensions_of(AssetKind kind) {
  if (kind == AssetKind::lora) return image::asset_path::kLoraExtensions;
  return image::asset_path::kModelExtensions;
}

}  // namespace

asio::awaitable<std::expected<AcceptedInstall, InstallRefusal>> accept_hub_install(const Context& context,
                                                                                  HubInstall request) {
  auto settings = co_await live_settings(context);
  // The switch is tested before the reference, so a malformed reference with the hub off is still
  // answered hub_disabled.
  if (!settings.hf_api_enabled) co_return std::unexpected(InstallRefusal::hub_disabled);
  auto reference = image::asset_path::validate_asset_ref(request.reference, extensions_of(request.kind));
  if (!reference) co_return std::unexpected(InstallRefusal::invalid_reference);
  AcceptedInstall accepted;
  // Derived from the validated reference, and before the next line moves that string away.
  accepted.asset_id = image::asset_path::sanitize_asset_id(*reference);
  accepted.reference = std::move(*reference);
  accepted.kind = request.kind;
  accepted.settings = std::move(settings);
  co_return accepted;
}

asio::awaitable<std::expected<std::string, image::ImageBackendError>> queue_hub_install(
    const Context& context, AcceptedInstall install, downloads::types::JobEventCallback on_event) {
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto places = download_context(context, std::move(install.settings));
  auto queued = co_await image::downloads_glue::enqueue_hf_asset(context.download_queue, std::move(places),
                                                                 std::move(install.reference),
                                                                 install.kind == AssetKind::lora, std::move(on_event));
  co_return queued;
}

asio::awaitable<queued_rows::TakenRow> take_up_hub_row(const Context& context, const AcceptedInstall& install) {
  // No queue means no row to take up. A job that cannot be built ends the same way below, and
  // queue_hub_install then gives the reason.
  if (!context.download_queue) co_return queued_rows::TakenRow{};
  // The settings are copied, since the caller still needs the whole install to queue a row of its
  // own.
  const auto places = download_context(context, install.settings);
  auto job = image::downloads_glue::build_hf_job(places, install.reference, install.kind == AssetKind::lora);
  if (!job) co_return queued_rows::TakenRow{};
  co_return co_await take_up_for_window(context.download_queue, **job, install.settings);
}

asio::awaitable<std::expected<std::string, image::downloads_glue::DirectError>> run_hub_install(
    const Context& context, AcceptedInstall install, downloads::types::JobEventCallback on_progress) {
  std::optional<downloads::queue::QueueHandle> queue;
  if (context.download_queue) queue = context.download_queue;
  const bool is_lora = install.kind == AssetKind::lora;
  auto places = download_context(context, std::move(install.settings));
  auto installed = co_await image::downloads_glue::download_hf_asset(std::move(places), std::move(install.reference),
                                                                     is_lora, std::move(on_progress), std::move(queue));
  co_return installed;
}

asio::awaitable<std::expected<std::string, image::downloads_glue::DirectError>> install_hub_row(
    const Context& context, AcceptedInstall install, downloads::types::JobEventCallback row_events,
    downloads::types::JobEventCallback on_progress) {
  using Result = std::expected<std::string, image::downloads_glue::DirectError>;
  // A direct download has no row, so row_events is dropped here and only on_progress hears of it.
  if (!context.download_queue)
    co_return co_await run_hub_install(context, std::move(install), std::move(on_progress));
  // Copied, not moved: the reference and settings are used again for the job, the live row and the
  // enqueue below.
  auto places = download_context(context, install.settings);
  auto job = image::downloads_glue::build_hf_job(places, install.reference, install.kind == AssetKind::lora);
  if (!job) co_return Result(std::unexpect, image::downloads_glue::DirectError(job.error()));
  // Only a rename after the checks puts a file at the target: one standing there (not a link) is the file whole.
  const bool installed = co_await runtime::blocking([&] {
    // lstat does not follow links, so a symbolic link at the target is not taken for an installed
    // file. A failing call, as for a missing path, also means not installed.
    struct stat st {};
    return ::lstat((*job)->target_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
  // The id is the file name without its last extension: "dev.q4.gguf" gives "dev.q4". No progress
  // is reported on this path.
  if (installed) co_return Result((*job)->target_path().stem().string());
  // Captures by reference: places, install and row_events live in this coroutine's frame, which
  // stays suspended until install_as_row has ended. The function must not be kept beyond that.
  EnqueueRow enqueue = [&](downloads::types::JobEventCallback follower)
      -> asio::awaitable<std::expected<std::string, image::ImageBackendError>> {
    co_return co_await image::downloads_glue::enqueue_hf_asset(context.download_queue, places, install.reference,
                                                               install.kind == AssetKind::lora, row_events,
                                                               std::move(follower));
  };
  co_return co_await install_as_row(context.download_queue, **job, install.settings, std::move(enqueue),
                                    std::move(on_progress));
}

asio::awaitable<std::optional<image::flux_companions::FluxCompanionStatus>> companions_after_install(
    config::DownloadPaths paths, std::string asset_id) {
  bool needs = false;
  try {
    // Only the id is moved; the paths are copied because the status call below needs them.
    needs = co_await image::flux_companions::model_needs_companions(paths, std::move(asset_id));
  } catch (const std::exception&) {
    needs = false;
  }
  // Stands outside the try block, so an exception from the status call reaches the caller and is
  // not read as "no companions needed".
  if (!needs) co_return std::nullopt;
  co_return co_await image::flux_companions::status(std::move(paths));
}

}  // namespace quorva::operations::image_assets
