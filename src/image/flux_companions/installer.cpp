/*
 * Downloads the missing companion files and puts them under their canonical names. install_all
 * takes the context's install lock, lists the missing slots and runs install_one for each in turn.
 * install_one starts download_one as a separate task and waits for its result over a channel,
 * waking at each tick to read the cancel flag. A raised flag becomes a stop request to that task,
 * whose end is awaited before the cancellation is reported. Errors are narrowed in two steps, from
 * download error to backend error to CompanionInstallError.
 */
#include "image/flux_companions/installer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>
#include <utility>

#include "diagnostics/log.hpp"
#include "image/asset_path.hpp"
#include "image/weight_install.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"

namespace quorva::image::flux_companions::installer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;
using Result = std::expected<void, CompanionInstallError>;
using Kind = CompanionInstallError::Kind;

namespace {

// A rename function set on the image context takes the place of the file system call.
std::error_code rename_file(const ImageContext& image, const fs::path& from, const fs::path& to) {
  if (image.flux_rename) return image.flux_rename(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// A backend error passes through unchanged; a download error is folded into a coarser kind.
// InsufficientDiskSpace, for example, becomes Io here and DiskFull in map_backend_error.
ImageBackendError to_backend_error(const downloads_glue::DirectError& error) {
  if (const auto* image = std::get_if<ImageBackendError>(&error)) return *image;
  using K = downloads::types::DownloadError::Kind;
  switch (std::get<downloads::types::DownloadError>(error).kind()) {
    case K::DestinationUnavailable:
    case K::InsufficientDiskSpace:
    case K::PathTooLong:
    case K::Io: return ImageBackendError::Kind::Io;
    case K::NotFound:
    case K::Unauthorized:
    case K::Network:
    case K::WriteFailed:
    case K::ChecksumMismatch:
    case K::VerificationFailed: return ImageBackendError::Kind::Network;
    case K::InvalidInput: return ImageBackendError::Kind::InvalidInput;
  }
  return ImageBackendError::Kind::Network;
}

// A null flag means the caller offers no way to cancel.
bool cancelled(const CancelFlag& flag) { return flag && flag->load(); }

}  // namespace

std::string_view CompanionInstallError::reason() const {
  switch (kind) {
    case Kind::Cancelled: return "cancelled";
    case Kind::Network: return "network";
    case Kind::DiskFull: return "disk_full";
    case Kind::InternalError: return "internal_error";
    case Kind::HubOff: return "invalid_input";
  }
  return "internal_error";
}

std::optional<std::string> CompanionInstallError::hint() const {
  if (kind == Kind::Network || kind == Kind::InternalError) return message;
  if (kind == Kind::HubOff) return std::string(kHubOffHint);
  return std::nullopt;
}

Context context_for(config::DesktopSettings settings, std::shared_ptr<ImageContext> image) {
  Context context;
  context.settings = std::move(settings);
  context.image = std::move(image);
  // The endpoints are read through context.image because the parameter has just been moved from;
  // it must not have been null.
  if (const auto sources = weight_install::sources_of(context.image->endpoints)) {
    context.hub = sources->hub;
    context.downloads = sources->downloads;
  } else {
    // The image side names no hub: the install fails as unreachable, never falling back to the default hub.
    context.hub.hub_web_base.clear();
    context.hub.hub_avatar_cdn.clear();
  }
  return context;
}

CompanionInstallError map_backend_error(FluxCompanion slot, const ImageBackendError& error) {
  switch (error.kind()) {
    case ImageBackendError::Kind::Network: return {Kind::Network, slot, "network", 0};
    case ImageBackendError::Kind::Io: return {Kind::DiskFull, slot, {}, 0};
    // Cancelled would land here too and come out as InternalError, which is why download_one
    // handles a requested stop before it maps the error.
    default: return {Kind::InternalError, slot, std::string(error.token()), 0};
  }
}

asio::awaitable<Result> download_one(Context context, FluxCompanion slot, ProgressFn progress, std::stop_token stop) {
  const std::string reference = install_reference(slot, context.image->endpoints);
  // The companions are no catalog models: the digest lookup that follows a model download would only hash
  // a file about to be renamed.
  context.settings.civitai_api_enabled = false;
  const auto& paths = context.settings.download_paths;
  // Where the download engine will put the file. It is worked out from the same settings and
  // reference as the download itself, so the move below starts from the right place.
  const auto source = asset_path::target_path_for_ref(paths, reference, false);
  const std::uint64_t expected = expected_size(slot);

  auto adapter = downloads_glue::companion_progress(
      [progress, slot](std::uint64_t done, std::uint64_t total) {
        if (progress) progress(slot, done, total);
      },
      expected);
  auto downloaded =
      co_await downloads_glue::download_hf_asset(context, reference, false, std::move(adapter), std::nullopt, stop);
  if (!downloaded) {
    const ImageBackendError error = to_backend_error(downloaded.error());
    // Counts as a cancellation only if this caller asked for the stop; a Cancelled error from
    // elsewhere is logged and mapped like other failures.
    if (error.kind() == ImageBackendError::Kind::Cancelled && stop.stop_requested())
      co_return std::unexpected(CompanionInstallError::cancelled());
    log::warn(kLogTarget, "install_one: download failed", {{"slot", label(slot)}, {"reason", error.token()}});
    co_return std::unexpected(map_backend_error(slot, error));
  }

  // The job's own target: it follows the settings' image download folder, which may differ from the models
  // directory the runner reads.
  const fs::path target = final_path(slot, paths);
  // With no source path, or one equal to the target, there is nothing to move.
  if (source && *source != target) {
    std::error_code ec;
    // An entry already at the target is kept and the fresh copy removed. symlink_status looks at
    // the entry itself, so a link there also counts as present.
    if (fs::exists(fs::symlink_status(target, ec))) {
      fs::remove(*source, ec);
    } else if (const std::error_code moved = rename_file(*context.image, *source, target)) {
      log::warn(kLogTarget, "install_one: rename to canonical filename failed; leaving asset at HF target",
                {{"slot", label(slot)}, {"error", moved.message()}});
      co_return std::unexpected(CompanionInstallError{Kind::InternalError, slot, "rename_failed", 0});
    }
  }
  // Reported only after the move, so this last call means the file is in place. It uses the
  // expected size for both numbers, such as 351,272,960 of 351,272,960 for the VAE.
  if (progress) progress(slot, expected, expected);
  co_return Result{};
}

// The download's result (nothing inside: the channel closed without one), or nothing at the tick. Not `||`:
// when the result is handed over just as the tick fires, that operator keeps only the tick and the result is
// gone for good.
asio::awaitable<std::optional<std::optional<Result>>> result_or_tick(runtime::ChannelReceiver<Result>& rx,
                                                                     asio::steady_timer& tick) {
  auto executor = co_await asio::this_coro::executor;
  // Both operations are deferred: neither starts until the group is awaited.
  auto receive = asio::co_spawn(executor, rx.receive(), asio::deferred);
  auto wait = tick.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(wait));
  // The first to finish cancels the other, but the group completes only when both have ended.
  // Neither is therefore still using `rx` or `tick` when the caller loops and starts new ones.
  auto first_done = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, failure, received, tick_error] = co_await std::move(first_done);
  (void)order;
  (void)tick_error;
  // A receive withdrawn by the tick ends with operation_aborted; one that finished anyway carries its value.
  if (failure) co_return std::nullopt;
  // The outer optional says that the receive ended, the inner one whether it brought a result.
  co_return std::optional<std::optional<Result>>{std::move(received)};
}

// Takes no lock itself; install_all calls it while holding the install lock.
asio::awaitable<Result> install_one(Context context, FluxCompanion slot, ProgressFn progress, CancelFlag cancel) {
  const std::uint64_t expected = expected_size(slot);
  if (is_installed(slot, context.settings.download_paths)) {
    if (progress) progress(slot, expected, expected);
    co_return Result{};
  }
  {
    std::error_code ec;
    // The folder has to exist before download_one can rename into it. The error is not read here.
    fs::create_directories(final_path(slot, context.settings.download_paths).parent_path(), ec);
  }

  auto executor = co_await asio::this_coro::executor;
  // Room for one item is enough, as the task sends exactly one result, and try_send can leave it
  // there even while nobody is receiving.
  auto [tx, rx] = runtime::make_channel<Result>(1);
  auto stop = std::make_shared<std::stop_source>();
  // The values go in as coroutine parameters, not captures: the lambda object is a temporary that
  // is gone after this statement, while parameters live in the coroutine frame. `context` and
  // `progress` are moved from here on, so the loop below uses neither.
  asio::co_spawn(
      executor,
      [](Context context, FluxCompanion slot, ProgressFn progress, std::stop_token token,
         runtime::ChannelSender<Result> tx) -> asio::awaitable<void> {
        Result result = co_await download_one(std::move(context), slot, std::move(progress), token);
        (void)tx.try_send(std::move(result));
      }(std::move(context), slot, std::move(progress), stop->get_token(), std::move(tx)),
      asio::detached);

  asio::steady_timer tick(executor);
  for (;;) {
    // Read once per round, before waiting, so a raised flag is noticed within about one tick of
    // 250 ms. If the download ends first, its result is returned without another look at the flag.
    if (cancelled(cancel)) {
      // Stop the download and wait for it to let go of its files.
      stop->request_stop();
      (void)co_await rx.receive();
      log::info(kLogTarget, "install_one: cancelled mid-stream", {{"slot", label(slot)}});
      co_return std::unexpected(CompanionInstallError::cancelled());
    }
    // Each round needs a new deadline, set before the wait starts; an expired timer would complete
    // at once and turn the loop into a busy one.
    tick.expires_after(kCancelTick);
    auto first = co_await result_or_tick(rx, tick);
    if (first) {
      auto item = std::move(*first);
      // The task ended without sending a result, for instance because the download threw.
      if (!item) co_return std::unexpected(CompanionInstallError{Kind::InternalError, slot, "internal_error", 0});
      co_return std::move(*item);
    }
  }
}

asio::awaitable<Result> install_all(Context context, ProgressFn progress, CancelFlag cancel) {
  // Wait for an install already running, reading the cancel flag meanwhile.
  std::optional<runtime::AsyncMutex<>::Guard> held;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    // Polled with try_lock because a plain wait for the lock would not see the cancel flag. The
    // guard lives in the coroutine frame, so the lock is held across all slots and let go on every
    // way out.
    held = context.image->flux_install_lock.try_lock();
    if (held) break;
    if (cancelled(cancel)) co_return std::unexpected(CompanionInstallError::cancelled());
    wait.expires_after(kCancelTick);
    co_await wait.async_wait(asio::use_awaitable);
  }

  // Must follow the lock: a list made earlier could still name files that the previous install has
  // fetched since.
  const FluxCompanionStatus now = co_await status(context.settings.download_paths);
  const auto missing = missing_companions(now);
  if (missing.empty()) {
    log::info(kLogTarget, "install_all: all companions already on disk; no-op");
    co_return Result{};
  }
  log::info(kLogTarget, "install_all: starting Flux companion install",
            {{"missing_count", missing.size()}, {"approx_total_bytes", now.total_missing_bytes}});
  for (const auto slot : missing) {
    if (cancelled(cancel)) {
      log::info(kLogTarget, "install_all: cancelled before slot start", {{"slot", label(slot)}});
      co_return std::unexpected(CompanionInstallError::cancelled());
    }
    // `context` and `progress` are copied for each slot, because install_one moves its own copies
    // into the download task.
    auto done = co_await install_one(context, slot, progress, cancel);
    // The first failure ends the run, and files already installed stay. If the VAE succeeds and
    // CLIP-L fails, T5-XXL is not tried, and the next call finds just those two missing.
    if (!done) co_return done;
    log::info(kLogTarget, "install_all: slot completed", {{"slot", label(slot)}});
  }
  log::info(kLogTarget, "install_all: all companions installed; runner ready for Flux UNET-only");
  co_return Result{};
}

}  // namespace quorva::image::flux_companions::installer
