/*
 * Installs the image runner from the latest release of the configured repository.
 * install_image_runner does it all under one lock: it looks up the release, picks a zip asset,
 * requires its SHA-256, downloads it through an ImageRunnerJob, unpacks it in a work directory and
 * renames the result to a directory named after the tag. Progress reaches the caller through
 * runner_progress_adapter during the download and directly for the later stages. The tag's
 * directory is replaced only once the unpacked files are complete.
 */
#include "image/runner_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>

#include "crypto/hex.hpp"
#include "diagnostics/log.hpp"
#include "downloads/helpers.hpp"
#include "downloads/orchestrator.hpp"
#include "image/asset_path.hpp"
#include "image/format.hpp"
#include "image/runner.hpp"
#include "image/weight_install.hpp"
#include "llm/server/installer_archive.hpp"
#include "llm/server/release_asset.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/release.hpp"
#include "storage/fd.hpp"
#include "storage/work_dir.hpp"

namespace quorva::image::runner_install {

namespace {

namespace fs = std::filesystem;
namespace archive = llm::server::installer_archive;
using Kind = ImageBackendError::Kind;
using downloads::types::JobEvent;

constexpr std::string_view kLogTarget = "quorva_desktop_lib::image::runner_install";
// Private install directories beside the runner directory; one left by a crash goes with the next install.
constexpr std::string_view kWorkDirPrefix = ".runner-install-";

// Whole names only, in either letter case: "SD-Server" matches, "sd-server.txt" doesn't.
bool is_runner_program(std::string_view file_name) {
  const std::string lower = format::ascii_lower(file_name);
  return lower == "sd-cli" || lower == "sd" || lower == "sd-server";
}

// The runner programs (sd-cli, legacy sd, sd-server) down to the discovery depth become executable.
void make_programs_executable(const fs::path& root) {
  // Best effort: an error while walking ends the loop unreported, and the discovery at the end of
  // the install decides whether a runner can be used.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Entries directly in root have depth 0. Those past the limit are skipped and not entered.
    if (it.depth() > static_cast<int>(runner::kRunnerWalkDepth)) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    // Links are sorted out first, because is_regular_file and permissions follow them and could
    // change a file outside root.
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (!is_runner_program(it->path().filename().string())) continue;
    std::error_code perm_ec;
    fs::permissions(it->path(), fs::perms(0755), fs::perm_options::replace, perm_ec);
  }
}

// Stops at 99, as 100 is kept for verifying and done: 50 of 200 gives 25, 200 of 200 gives 99.
// total must not be 0. A count too large to multiply by 100 saturates instead of wrapping around.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total) {
  const std::uint64_t scaled =
      done > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max() : done * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total, 99));
}

}  // namespace

void RunnerInstallProgress::write(storage::json::Writer& w) const {
  w.begin_object();
  w.key("stage").string(stage);
  w.key("downloaded").unsigned_integer(downloaded);
  w.key("total").unsigned_integer(total);
  w.key("percent").integer_or_null(percent);
  w.end_object();
}

// Tags and asset names become parts of paths, so only a small ASCII set passes: "v1.2_x" does;
// "a/b", ".." and an empty name don't.
bool is_plain_release_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<std::string> sha256_of_digest(const std::optional<std::string>& digest) {
  // Accepts "sha256:" (7 characters, hence the substr) followed by exactly 64 hex digits. Another
  // algorithm or a cut value gives nullopt, which stops the install before the download.
  if (!digest || !digest->starts_with("sha256:")) return std::nullopt;
  const std::string_view hex = std::string_view(*digest).substr(7);
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), crypto::hex::is_digit)) return std::nullopt;
  return std::string(hex);
}

std::optional<GithubAsset> select_runner_asset(std::span<const GithubAsset> assets) {
  std::optional<llm::server::release_asset::ScoredAsset> best;
  for (const auto& asset : assets) {
    if (!is_plain_release_name(asset.name)) continue;
    if (!format::ascii_lower(asset.name).ends_with(".zip")) continue;
    auto scored = llm::server::release_asset::score_asset(asset);
    if (!scored) continue;
    // The higher score wins. On a tie the name that sorts first does, so "a.zip" beats "b.zip"
    // whatever their order in the release.
    if (!best || scored->score > best->score || (scored->score == best->score && scored->name < best->name))
      best = std::move(scored);
  }
  if (!best) return std::nullopt;
  return GithubAsset{best->name, best->browser_download_url, best->digest, best->size};
}

std::optional<GithubAsset> select_runner_asset(const GithubRelease& release) {
  return select_runner_asset(std::span<const GithubAsset>(release.assets));
}

std::expected<void, ImageBackendError> extract_runner_zip(const fs::path& archive_path, const fs::path& dest) {
  // O_NOFOLLOW makes the open fail when the archive's own name is a link.
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(ImageBackendError(Kind::Io));
  // Entry count and unpacked bytes are capped, which bounds what a small archive can expand to.
  auto unpacked = archive::extract(fd, archive::ArchiveKind::zip, dest, {kMaxRunnerEntries, kMaxRunnerBytes});
  ::close(fd);
  if (unpacked) return {};
  diagnostics::log::warn(kLogTarget, "runner archive extraction failed", {{"error", unpacked.error().detail}});
  // An io failure stays Io; the other extraction errors become ExtractFailed.
  return std::unexpected(
      ImageBackendError(unpacked.error().kind == archive::ExtractError::Kind::io ? Kind::Io : Kind::ExtractFailed));
}

ImageRunnerJob::ImageRunnerJob(const GithubAsset& asset, std::string sha256, fs::path target, bool loopback_http)
    : id_("runner-" + asset.name), url_(asset.browser_download_url), target_(std::move(target)),
      sha256_(std::move(sha256)), loopback_http_(loopback_http) {}

std::expected<downloads::helpers::DownloadClient, downloads::types::DownloadError> ImageRunnerJob::build_client()
    const {
  downloads::Endpoints endpoints;
  endpoints.allow_loopback_http = loopback_http_;
  return downloads::helpers::shared_download_client(endpoints);
}

downloads::job::JobConfig ImageRunnerJob::config() const {
  downloads::job::JobConfig c;
  c.hash_while_streaming = true;
  return c;
}

downloads::types::JobEventCallback runner_progress_adapter(RunnerProgressFn on_progress,
                                                           std::optional<std::uint64_t> size_hint) {
  return [on_progress = std::move(on_progress), size_hint](JobEvent event) {
    // Other job events are dropped, as is progress without a callback.
    const auto* p = std::get_if<downloads::types::event::Progress>(&event);
    if (p == nullptr || !on_progress) return;
    RunnerInstallProgress report;
    report.downloaded = p->downloaded;
    // When the job reports a total of 0, the release's size stands in. With 30 bytes done and a
    // hint of 120, percent is 25; with no size at all it isn't set, since percent_of would divide
    // by 0.
    report.total = p->total != 0 ? p->total : size_hint.value_or(0);
    if (p->stage == "verifying") {
      report.stage = "verifying";
      report.percent = 100;
    } else {
      report.stage = "downloading";
      if (report.total != 0) report.percent = percent_of(report.downloaded, report.total);
    }
    on_progress(report);
  };
}

boost::asio::awaitable<std::expected<state::ImageRunnerStatus, ImageBackendError>> install_image_runner(
    ImageHandle image, RunnerProgressFn on_progress) {
  const auto report = [&](RunnerInstallProgress p) {
    if (on_progress) on_progress(p);
  };
  // A second install waits for the first, then finds the runner it left.
  auto held = co_await image->runner_install_lock.lock();
  const Endpoints* endpoints = &image->endpoints;

  runtime::http::ReleaseApi api;
  api.base = endpoints->release_api_base;
  api.connect_timeout = endpoints->release_connect_timeout;
  api.total_timeout = endpoints->release_total_timeout;
  api.allow_loopback_http = endpoints->release_loopback_http;
  auto release = co_await runtime::http::lookup_release_async(api, "/repos/" + endpoints->runner_repository + "/releases/latest");
  if (!release) {
    diagnostics::log::warn(kLogTarget, "runner release lookup failed", {{"detail", release.error().detail}});
    co_return std::unexpected(ImageBackendError(Kind::Network));
  }
  // The tag becomes a directory name and part of a file name, so it is checked before a path is
  // built from it.
  if (!is_plain_release_name(release->tag_name)) {
    diagnostics::log::warn(kLogTarget, "runner release tag refused", {{"tag", release->tag_name}});
    co_return std::unexpected(ImageBackendError(Kind::Network));
  }
  const auto asset = select_runner_asset(*release);
  if (!asset) co_return std::unexpected(ImageBackendError(Kind::EngineUnavailable));
  const auto sha256 = sha256_of_digest(asset->digest);
  // Without a digest the downloaded bytes couldn't be verified, so nothing is fetched.
  if (!sha256) {
    diagnostics::log::warn(kLogTarget, "runner asset has no usable digest; not downloaded", {{"asset", asset->name}});
    co_return std::unexpected(ImageBackendError(Kind::ChecksumMismatch));
  }
  // Used only for progress reports; 0 when the release gives no size.
  const std::uint64_t size = asset->size.value_or(0);

  const fs::path runner_dir = asset_path::image_runner_dir();
  const fs::path parent = runner_dir.parent_path();
  // Runs under the install lock, so the work directory of another install in this context isn't
  // taken for a leftover.
  storage::WorkDir::remove_leftovers(parent, kWorkDirPrefix);
  storage::WorkDir work;
  // Created beside the runner directory because a rename can't cross file systems.
  if (!work.create(parent, kWorkDirPrefix)) co_return std::unexpected(ImageBackendError(Kind::Io));

  const fs::path target = work.path() / ("quorva-image-runner-" + release->tag_name + "-" + asset->name);
  ImageRunnerJob job(*asset, *sha256, target, endpoints->release_loopback_http);
  auto fetched = co_await downloads::orchestrator::run_job_with_context(
      job, 0, nullptr, runner_progress_adapter(on_progress, asset->size));
  if (!fetched) co_return std::unexpected(weight_install::map_download_error(fetched.error()));

  report({"extracting", size, size, 0});
  const fs::path staging = work.path() / "unpacked";
  {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) co_return std::unexpected(ImageBackendError(Kind::Io));
  }
  // A failure of the blocking task itself counts as a failed unpack.
  const auto unpacked = co_await runtime::blocking([&]() -> std::expected<void, ImageBackendError> {
    try {
      return extract_runner_zip(target, staging);
    } catch (const std::exception&) {
      return std::unexpected(ImageBackendError(Kind::ExtractFailed));
    }
  });
  if (!unpacked) co_return std::unexpected(unpacked.error());
  {
    std::error_code ec;
    // The archive has served its purpose; a failed removal doesn't stop the install.
    fs::remove(target, ec);
  }
  // Comes before the rename, so the programs are already executable when discovery can first see
  // them.
  make_programs_executable(staging);

  // The tag's directory changes only now, by rename: discovery never sees a half-filled one.
  const fs::path dest = runner_dir / release->tag_name;
  const fs::path old = work.path() / "previous";
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link counts as present too. Installing
  // a tag again moves its earlier directory aside, since a rename onto a filled directory fails.
  const bool had_old = fs::exists(fs::symlink_status(dest, ec));
  if (had_old) {
    fs::rename(dest, old, ec);
    if (ec) co_return std::unexpected(ImageBackendError(Kind::Io));
  }
  fs::rename(staging, dest, ec);
  if (ec) {
    std::error_code back;
    // Puts the earlier directory back after a failed swap. An error from this second rename is
    // dropped, and the caller gets Io either way.
    if (had_old) fs::rename(old, dest, back);
    co_return std::unexpected(ImageBackendError(Kind::Io));
  }
  // Sets the mode whatever the umask left on the staging directory; an error here is ignored.
  fs::permissions(dest, fs::perms(0755), fs::perm_options::replace, ec);

  // An archive can unpack well and still hold no runner, so success depends on discovery. If it
  // fails, the new directory stays in place and done isn't reported.
  if (!runner::StableDiffusionCppRunner::discover(*image))
    co_return std::unexpected(ImageBackendError(Kind::ExtractFailed));
  report({"done", size, size, 100});
  diagnostics::log::info(kLogTarget, "image runner installed", {{"tag", release->tag_name}, {"asset", asset->name}});
  co_return runner::runner_status(*image);
}

}  // namespace quorva::image::runner_install
