/*
 * Downloads two weight files in the background, one after the other, and records the outcome in
 * the image context. maybe_kick_background_install claims the install state and spawns
 * background_install, which calls install_one for each file. The claim is given back through
 * finish, or through abandon when there is no run time to spawn on. Whether the pack is present is
 * read from the disk each time, not remembered.
 */
#include "image/ip_adapter.hpp"

#include "diagnostics/log.hpp"
#include "image/asset_path.hpp"
#include "llm/hf.hpp"

namespace quorva::image::ip_adapter {
namespace fs = std::filesystem;

namespace {

// The error code overload keeps a failed file query from throwing; such a path counts as not
// regular.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

void log_progress(std::string_view stage, std::uint64_t downloaded, std::uint64_t total) {
  log::debug(kLogTarget, "auto-install progress",
             {{"stage", std::string(stage)}, {"downloaded", downloaded}, {"total", total}});
}

boost::asio::awaitable<void> background_install(ImageHandle image, weight_install::Sources sources) {
  log::info(kLogTarget, "starting silent background install of IP-Adapter Plus Face SD 1.5 pack");
  // Starts as success, so finding both files in place is reported and finished like a completed
  // install.
  std::expected<void, ImageBackendError> done{};
  if (is_installed()) {
    log_progress("verifying", 2, 2);
  } else {
    std::error_code ec;
    fs::create_directories(ip_adapter_plus_face_path().parent_path(), ec);
    const auto& base = sources.hub.hub_web_base;
    done = co_await install_one(image, llm::hf::hub_file_url(base, kRepo, kAdapterRepoPath),
                                ip_adapter_plus_face_path(), kAdapterPinnedSha256, std::string(kAdapterJobId),
                                sources);
    // The encoder is fetched only once the adapter is in place; otherwise the adapter's error
    // stays in done for the report below. An adapter kept from an earlier attempt passes
    // install_one without a download.
    if (done) {
      done =
          co_await install_one(image, llm::hf::hub_file_url(base, kRepo, kEncoderRepoPath),
                               clip_vision_path(), kEncoderPinnedSha256, std::string(kEncoderJobId), sources);
    }
    if (done) log_progress("done", 2, 2);
  }
  if (done) {
    log::info(kLogTarget, "IP-Adapter Plus Face SD 1.5 auto-install complete \u2014 SD 1.5 face anchor unlocked");
    image->ip_adapter_install.say_succeeded(kLogTarget, "IP-Adapter Plus Face SD 1.5 auto-install failures cleared");
  } else {
    // Retried after every cooldown: the same failure is said once, then every ten minutes with its count.
    image->ip_adapter_install.say_failed(
        kLogTarget,
        "IP-Adapter Plus Face SD 1.5 auto-install failed; SD 1.5 anchor falls back to prompt-only (retry after "
        "cooldown)",
        done.error().token());
  }
  // Ends the run that try_begin opened, on success and failure alike, so both branches above must
  // reach this line.
  image->ip_adapter_install.finish(done.has_value());
}

}  // namespace

fs::path ip_adapter_dir() {
  fs::path dir = asset_path::image_dir() / "ip_adapter";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path ip_adapter_plus_face_path() { return ip_adapter_dir() / kAdapterFile; }
fs::path clip_vision_path() { return ip_adapter_dir() / kEncoderFile; }

bool is_installed() { return is_regular(ip_adapter_plus_face_path()) && is_regular(clip_vision_path()); }

boost::asio::awaitable<std::expected<void, ImageBackendError>> install_one(ImageHandle image, std::string url,
                                                                           fs::path target,
                                                                           std::string_view pinned_sha256,
                                                                           std::string job_id,
                                                                           weight_install::Sources sources) {
  // held lives to the end of the coroutine, so the lock also covers the download.
  auto held = co_await weight_install::lock_target(image->weight_targets, target);
  // Checked under the lock, because another install may have put the file there while this one
  // waited.
  if (is_regular(target)) co_return std::expected<void, ImageBackendError>{};
  auto digest = co_await weight_install::expected_digest(url, pinned_sha256, sources);
  // Without a digest nothing is downloaded, as the file could not be verified.
  if (!digest) co_return std::unexpected(ImageBackendError(ImageBackendError::Kind::Network));
  co_return co_await weight_install::download_verified(std::move(job_id), std::move(url), std::move(target),
                                                       std::move(*digest), std::move(sources), log_progress);
}

void maybe_kick_background_install(runtime::IoRuntime* runtime, ImageHandle image,
                                   weight_install::Sources sources) {
  if (is_installed()) return;
  auto& state = image->ip_adapter_install;
  if (!state.try_begin()) return;
  if (runtime == nullptr) {
    // The claim is already taken here, so it has to be returned before leaving.
    state.abandon();
    return;
  }
  runtime->spawn(background_install(std::move(image), std::move(sources)));
}

}  // namespace quorva::image::ip_adapter
