/*
 * Finds the engine program on disk and installs it from a release archive. install first honours
 * the back-off left by an earlier failure, then picks a backend from the hardware and runs
 * install_blocking off the coroutine's thread. That settles the expected digest before the
 * download starts, fetches the archive into a private directory beside the install root, compares
 * digests, unpacks there and renames the result into place. The back-off record is shared between
 * calls through endpoints.backoff and guarded by its mutex.
 */
#include "llm/server/installer.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "config/paths.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/log.hpp"
#include "downloads/digest_pipe.hpp"
#include "downloads/write_back.hpp"
#include "runtime/http/release.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/server/installer_archive.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/download.hpp"
#include "storage/json.hpp"
#include "storage/work_dir.hpp"

namespace quorva::llm::server::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::llama_server_install";
// Private download directories are named so; one left by a crash is removed by the next install.
constexpr std::string_view kWorkDirPrefix = ".llama-install-";

std::unexpected<InstallFailure> failure(InstallFailure f) { return std::unexpected(f); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Follows links, so a link to a regular file counts. A lookup error reads as no.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), crypto::hex::is_digit);
}

// Changes ASCII letters alone and does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Used for digests, where the expected text may be written in either case.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The asset name becomes a file name inside the private directory.
bool is_plain_file_name(std::string_view name) {
  // A slash would lead into another directory, and a NUL would end the name early in system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The only entry of `dir` when it is a directory (not a link to one).
std::optional<fs::path> single_top_folder(const fs::path& dir) {
  std::error_code ec;
  std::optional<fs::path> only;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A second entry means there is no single top folder. An empty directory also gives nothing,
    // because `only` is then never set.
    if (only) return std::nullopt;
    std::error_code type_ec;
    // The link test is needed because is_directory follows links and would accept a link to a
    // directory.
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) return std::nullopt;
    only = it->path();
  }
  // After a listing error a second entry may have gone unseen, so no answer is given.
  if (ec) return std::nullopt;
  return only;
}

std::optional<fs::path> program_in(const fs::path& root) {
  // The order is the preference: the root itself, then "build/bin", then "bin".
  for (const fs::path& candidate : {root / kProgramName, root / "build" / "bin" / kProgramName, root / "bin" / kProgramName})
    if (is_regular(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(InstallBackend backend) {
  return backend == InstallBackend::Rocm ? "Rocm" : "Vulkan";
}

std::string_view to_string(Stage stage) {
  switch (stage) {
    case Stage::downloading: return "downloading";
    case Stage::verifying: return "verifying";
    case Stage::extracting: return "extracting";
    case Stage::starting: return "starting";
  }
  // Reached just for a value outside the enumeration; the function must still return a text.
  return "downloading";
}

std::string ProgressPayload::to_json() const {
  storage::json::Writer w;
  w.begin_object().key("percent").unsigned_integer(percent).key("stage").string(to_string(stage)).end_object();
  return w.take();
}

std::string_view code(InstallFailure failure) {
  switch (failure) {
    case InstallFailure::network: return "network";
    case InstallFailure::io: return "io";
    case InstallFailure::checksum_mismatch: return "checksum_mismatch";
    case InstallFailure::extract_failed: return "extract_failed";
  }
  return "io";
}

std::string_view message(InstallFailure failure) {
  switch (failure) {
    case InstallFailure::network: return "the llama-server download failed";
    case InstallFailure::io: return "the llama-server files could not be written";
    case InstallFailure::checksum_mismatch: return "the llama-server download does not match its expected digest";
    case InstallFailure::extract_failed: return "the llama-server archive could not be unpacked";
  }
  return "the llama-server files could not be written";
}

ReleaseAsset pinned_asset(InstallBackend backend) {
  if (backend == InstallBackend::Rocm) return {std::string(kRocmAssetName), std::string(kRocmAssetSha256)};
  return {std::string(kVulkanAssetName), std::string(kVulkanAssetSha256)};
}

fs::path install_root(const Endpoints& endpoints) {
  if (endpoints.install_root) return *endpoints.install_root;
  return config::app_data_dir() / kInstallDirName;
}

// Looks in the root's known places first, then in those of a single top folder. It goes no deeper
// than that one folder.
std::optional<fs::path> find_program(const fs::path& root) {
  if (auto found = program_in(root)) return found;
  if (auto top = single_top_folder(root)) return program_in(*top);
  return std::nullopt;
}

// An installed program wins over a bundled one. When neither exists the result is still a path,
// the place below the root where the program would be, so callers must test that the file is
// there.
fs::path binary_path(const Endpoints& endpoints) {
  const fs::path root = install_root(endpoints);
  if (auto found = find_program(root)) return *found;

  fs::path dir;
  if (endpoints.program_dir) {
    dir = *endpoints.program_dir;
  } else {
    std::error_code ec;
    // This link names the running executable. If it cannot be read, `dir` stays empty and the
    // bundled copies are skipped.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) dir = self.parent_path();
  }
  if (!dir.empty()) {
    std::vector<fs::path> bundled{dir / "llama-cpu", dir / "binaries" / "llama-cpu"};
    // With the program in "/opt/q/bin" this adds "/opt/q/Resources/llama-cpu". The root directory
    // has no parent of its own and is left out.
    if (dir.has_relative_path()) bundled.push_back(dir.parent_path() / "Resources" / "llama-cpu");
    for (const auto& d : bundled)
      if (is_regular(d / kProgramName)) return d / kProgramName;
  }
  return root / kProgramName;
}

boost::asio::awaitable<bool> is_installed(Endpoints endpoints) {
  // The lambda may refer to `endpoints` because the coroutine frame holds it until the awaited
  // work ends. An exception counts as not installed.
  try {
    co_return co_await runtime::blocking([&] { return is_regular(binary_path(endpoints)); });
  } catch (const std::exception&) {
    co_return false;
  }
}

InstallBackend choose_backend(const hardware::SystemCaps& caps) {
  // amd_driver may be unset, and an unset optional compares unequal to rocm. Every other
  // combination, including a host without a GPU, gets the Vulkan build.
  if (caps.gpu_class == hardware::GpuClass::amd_discrete && caps.amd_driver == hardware::AmdDriver::rocm)
    return InstallBackend::Rocm;
  return InstallBackend::Vulkan;
}

// Reads the assets set in the endpoints, not the built-in constants that pinned_asset returns. The
// reference lives as long as `endpoints`.
const ReleaseAsset& asset_for(InstallBackend backend, const Endpoints& endpoints) {
  return backend == InstallBackend::Rocm ? endpoints.rocm : endpoints.vulkan;
}

// The parts are joined as they are, without escaping, so download_base should not end in a slash.
std::string download_url(const Endpoints& endpoints, const ReleaseAsset& asset) {
  return endpoints.download_base + "/" + endpoints.repository + "/releases/download/" + endpoints.tag + "/" +
         asset.name;
}

// A null app means nobody listens. The result of the emit is dropped, so an event that is not
// delivered does not stop the install.
void emit_progress(runtime::AppHandle* app, std::uint8_t percent, Stage stage) {
  if (app == nullptr) return;
  (void)app->emit(events::kEngineInstallProgress, ProgressPayload{percent, stage}.to_json());
}

void emit_failed(runtime::AppHandle* app, InstallFailure reason) {
  if (app == nullptr) return;
  storage::json::Writer w;
  w.begin_object().key("reason").string(code(reason)).end_object();
  (void)app->emit(events::kEngineInstallFailed, w.take());
}

// A well-formed digest in the asset is used without any network request. Otherwise the release
// listing must supply one, and without it the install is refused before anything is downloaded.
std::expected<std::string, InstallError> expected_digest(const ReleaseAsset& asset, const Endpoints& endpoints,
                                                         std::stop_token stop) {
  if (is_hex_digest(asset.sha256)) {
    log::info(kTarget, "engine archive digest", {{"asset", asset.name}, {"source", "pinned"}});
    return asset.sha256;
  }
  namespace gh = runtime::http;
  gh::ReleaseApi api;
  api.base = endpoints.api_base;
  api.connect_timeout = endpoints.connect_timeout;
  api.total_timeout = endpoints.listing_timeout;
  api.allow_loopback_http = endpoints.allow_loopback_http;
  api.ca_file = endpoints.ca_file;
  auto release = gh::lookup_release(api, "/repos/" + endpoints.repository + "/releases/tags/" + endpoints.tag, stop);
  if (!release) {
    log::warn(kTarget, "engine release listing unavailable",
              {{"status", release.error().status}, {"error", release.error().detail}});
    // The time at which the rate limit ends travels with the error, so that record_outcome can
    // wait until then instead of using its own steps.
    return std::unexpected(InstallError{InstallFailure::network, release.error().rate_limited_until});
  }
  constexpr std::string_view kPrefix = "sha256:";
  for (const auto& listed : release->assets) {
    if (listed.name != asset.name) continue;
    // Digests of other algorithms are passed over. For "sha256:ab…" the seven characters of the
    // prefix are cut off and the rest must be 64 digits.
    if (listed.digest && listed.digest->starts_with(kPrefix)) {
      std::string hex = listed.digest->substr(kPrefix.size());
      if (is_hex_digest(hex)) {
        log::info(kTarget, "engine archive digest", {{"asset", asset.name}, {"source", "release listing"}});
        return hex;
      }
    }
    // The asset has been found, so later entries are not searched even when its digest was
    // unusable.
    break;
  }
  log::warn(kTarget, "engine archive digest not pinned; refusing to install", {{"asset", asset.name}});
  // The same code covers an asset that is not in the listing and one listed without a usable
  // digest.
  return std::unexpected(InstallError{InstallFailure::checksum_mismatch, std::nullopt});
}

namespace {

// Works in a private directory until the final swap, so a failure before that leaves an earlier
// install in place. `sha256` is a view and must stay valid for the whole call.
std::expected<void, InstallFailure> install_verified(runtime::AppHandle* app, const ReleaseAsset& asset,
                                                     std::string_view sha256, const Endpoints& endpoints,
                                                     const ProgressFn& on_progress, std::stop_token stop) {
  auto report = [&](std::uint8_t percent, Stage stage) {
    if (on_progress) on_progress(ProgressPayload{percent, stage});
    emit_progress(app, percent, stage);
  };

  // The format follows from the asset's name, so an unusable name fails before any directory is
  // made or byte fetched.
  const auto kind = installer_archive::kind_of(asset.name);
  if (!kind || !is_plain_file_name(asset.name)) {
    log::warn(kTarget, "engine archive name not usable", {{"asset", asset.name}});
    return failure(InstallFailure::extract_failed);
  }

  const fs::path root = install_root(endpoints);
  // The private directory is made beside the root, not in a general temporary folder, because the
  // closing rename cannot cross file systems.
  const fs::path parent = root.parent_path();
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      log::warn(kTarget, "engine install directory not writable", {{"path", parent}, {"error", ec.message()}});
      return failure(InstallFailure::io);
    }
  }
  // Must run before our own directory is created, since that carries the same prefix.
  storage::WorkDir::remove_leftovers(parent, kWorkDirPrefix);

  storage::WorkDir work;
  if (!work.create(parent, kWorkDirPrefix)) {
    log::warn(kTarget, "engine install directory not writable", {{"path", parent}, {"error", errno_text(errno)}});
    return failure(InstallFailure::io);
  }
  const fs::path archive = work.path() / ("quorva-" + endpoints.tag + "-" + asset.name);
  if (!work.open_archive(archive)) {
    log::warn(kTarget, "engine archive could not be created", {{"error", errno_text(errno)}});
    return failure(InstallFailure::io);
  }

  // The digest is taken beside the write, on its own thread. The archive is scratch, read once by the
  // unpacking and then removed: its write-back starts as it is written, so a large archive never piles up
  // dirty pages for the kernel to throttle the transfer on, but nothing syncs it and its pages stay cached
  // for the unpacking.
  downloads::DigestPipe hash;
  // The descriptor belongs to `work`. It serves the writes here and the unpacking later, so it
  // must stay open until close_archive.
  const int archive_fd = work.fd();
  downloads::WriteBack::Config scratch;
  scratch.flush_every = 0;
  scratch.drop_written = false;
  downloads::WriteBack disk(archive_fd, 0, nullptr, scratch);
  std::uint64_t archive_end = 0;
  downloads::HashedBuffers buffers(&hash, [&](std::span<const std::uint8_t> bytes) {
    // Errors are errno values and 0 means success; a failure of the write or of the write-back
    // comes back through buffers.write or buffers.flush.
    if (const int e = downloads::write_in_pieces(archive_fd, archive_end, bytes); e != 0) return e;
    return disk.written(archive_end);
  });
  std::optional<std::uint64_t> total;
  std::uint64_t count = 0;
  std::optional<std::uint8_t> last_percent;
  runtime::http::DownloadHooks hooks;
  hooks.on_head = [&](const runtime::http::Head& head) {
    // An answer with an error status neither sets the total nor reports progress. Without a
    // content length `total` stays empty and the chunks report no percentages.
    if (head.success()) {
      total = head.content_length();
      report(0, Stage::downloading);
    }
    return true;
  };
  hooks.on_chunk = [&](std::span<const char> chunk) {
    // Returning false ends the transfer when the bytes could not be stored.
    if (buffers.write({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}) != 0) return false;
    count += chunk.size();
    if (total && *total > 0) {
      // With 300 of 400 bytes this gives 75. The full 400 would give 100 but is held at 99, so 100
      // first appears with the verifying stage. The cap also keeps the value within eight bits if
      // more bytes arrive than were announced.
      const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(count * 100 / *total, 99));
      // One report for each change of percentage, not for each chunk. last_percent starts unset,
      // so a first value of 0 is reported too.
      if (percent != last_percent) {
        report(percent, Stage::downloading);
        last_percent = percent;
      }
    }
    return true;
  };

  runtime::http::DownloadRequest request;
  request.url = download_url(endpoints, asset);
  runtime::http::Options options;
  options.user_agent = "QuorvaDesktop/" + std::string(diagnostics::kVersion);
  options.connect_timeout = endpoints.connect_timeout;
  options.total_timeout = endpoints.total_timeout;
  options.allow_loopback_http = endpoints.allow_loopback_http;
  options.ca_file = endpoints.ca_file;
  // Large body chunks: fewer writes and digest updates for an archive of hundreds of megabytes.
  options.receive_buffer_bytes = 512 * 1024;

  if (auto fetched = runtime::http::download(request, options, hooks, stop); !fetched) {
    const auto& e = fetched.error();
    log::warn(kTarget, "engine archive download failed",
              {{"asset", asset.name}, {"kind", e.code()}, {"status", e.status}, {"error", e.detail}});
    // A sink error comes from our side, the storing of the bytes, and is an io failure; the other
    // kinds count as network failures.
    return failure(e.kind == runtime::http::Error::Kind::sink ? InstallFailure::io : InstallFailure::network);
  }
  // The last, partly filled buffer must reach both the file and the digest before hash.finish is
  // asked and the archive is unpacked, so these steps keep their order.
  if (buffers.flush() != 0) return failure(InstallFailure::io);
  buffers.settle();
  if (const int e = disk.drain(); e != 0) {
    log::warn(kTarget, "engine archive could not be written", {{"error", errno_text(e)}});
    return failure(InstallFailure::io);
  }
  const auto sum = hash.finish();
  if (!sum) return failure(InstallFailure::io);
  log::info(kTarget, "engine archive downloaded", {{"bytes", count}});
  report(100, Stage::verifying);

  const std::string digest = crypto::hex::encode(*sum);
  // Nothing from the archive is unpacked before this comparison succeeds.
  if (!equal_ignoring_case(digest, sha256)) {
    log::warn(kTarget, "engine archive sha256 mismatch; aborting", {{"asset", asset.name}, {"sha256", digest}});
    return failure(InstallFailure::checksum_mismatch);
  }

  report(0, Stage::extracting);
  // Unpacking goes into a folder of its own, because the archive file lies in the private
  // directory too and would count as a second entry for single_top_folder.
  const fs::path staging = work.path() / "root";
  if (::mkdir(staging.c_str(), 0755) != 0) {
    log::warn(kTarget, "engine install directory not writable", {{"path", staging}, {"error", errno_text(errno)}});
    return failure(InstallFailure::io);
  }
  // Reads through the descriptor the download wrote to instead of opening the archive again by
  // name.
  if (auto unpacked = installer_archive::extract(work.fd(), *kind, staging); !unpacked) {
    log::warn(kTarget, "engine archive extraction failed", {{"error", unpacked.error().detail}});
    return failure(unpacked.error().kind == installer_archive::ExtractError::Kind::io ? InstallFailure::io
                                                                                      : InstallFailure::extract_failed);
  }
  work.close_archive();

  // Release tarballs hold everything under one "llama-<tag>/" folder; that folder becomes the root, with
  // the shared libraries beside the program, where it looks for them.
  fs::path tree = staging;
  // A lone "build" or "bin" is part of the layout program_in knows, so the staging folder itself
  // then becomes the root. Any other single folder is lifted out.
  if (auto top = single_top_folder(staging); top && top->filename() != "build" && top->filename() != "bin") {
    tree = *top;
    // Lifting the folder narrows the tree: a link to "../x" could stay inside staging and yet
    // point outside the new root.
    if (auto confined = installer_archive::check_links_confined(tree); !confined) {
      log::warn(kTarget, "engine archive extraction failed", {{"error", confined.error().detail}});
      return failure(InstallFailure::extract_failed);
    }
  }
  // Checked while an earlier install still exists, so an archive without the program does not
  // replace it.
  const auto program = find_program(tree);
  if (!program) {
    log::warn(kTarget, "engine archive extracted but binary not found at expected path");
    return failure(InstallFailure::extract_failed);
  }
  {
    std::error_code ec;
    // Sets the execute bits whatever mode the archive gave the file.
    fs::permissions(*program, fs::perms(0755), fs::perm_options::replace, ec);
  }

  {
    std::error_code ec;
    // An earlier install is gone after this line, so checks of the new tree belong before it. The
    // error code is overwritten by the rename, which itself fails if a directory with contents is
    // still there.
    fs::remove_all(root, ec);
    fs::rename(tree, root, ec);
    if (ec) {
      log::warn(kTarget, "engine install could not move the program into place",
                {{"path", root}, {"error", ec.message()}});
      return failure(InstallFailure::io);
    }
  }
  // Looks the program up as later callers do, now that the tree is in its final place.
  if (!is_regular(binary_path(endpoints))) {
    log::warn(kTarget, "engine archive extracted but binary not found at expected path");
    return failure(InstallFailure::extract_failed);
  }
  report(100, Stage::starting);
  return {};
}

}  // namespace

std::expected<void, InstallError> install_blocking(runtime::AppHandle* app, InstallBackend backend,
                                                   const Endpoints& endpoints, const ProgressFn& on_progress,
                                                   std::stop_token stop) {
  const ReleaseAsset& asset = asset_for(backend, endpoints);
  // `digest` owns the text that install_verified receives as a view, so it has to live until that
  // call returns.
  auto digest = expected_digest(asset, endpoints, stop);
  if (!digest) return std::unexpected(digest.error());
  // Failures from here on carry no retry time; that comes from the release listing alone.
  if (auto done = install_verified(app, asset, *digest, endpoints, on_progress, stop); !done)
    return std::unexpected(InstallError{done.error(), std::nullopt});
  return {};
}

namespace {

// The failure being waited out, when an earlier install's back-off has not passed.
std::optional<InstallFailure> waiting_out(InstallBackoff& backoff) {
  std::lock_guard lock(backoff.mutex);
  // `until` is on the steady clock, so setting the system time neither shortens nor lengthens the
  // wait. Once it has passed, the next install may try again.
  if (backoff.until && std::chrono::steady_clock::now() < *backoff.until) return backoff.last;
  return std::nullopt;
}

// Success clears the record, so the next failure starts again from the initial wait.
void record_outcome(InstallBackoff& backoff, const Endpoints& endpoints, const std::expected<void, InstallError>& result) {
  using namespace std::chrono;
  std::lock_guard lock(backoff.mutex);
  if (result) {
    backoff.until.reset();
    backoff.next = milliseconds{0};
    backoff.last.reset();
    return;
  }
  milliseconds wait{0};
  if (result.error().retry_at) {
    // The retry time is on the system clock and is turned into a length here; a time already past
    // gives 0. This wait is not capped by backoff_max and leaves `next` as it was.
    wait = std::max(milliseconds{0}, duration_cast<milliseconds>(*result.error().retry_at - system_clock::now()));
  } else {
    // Each failure doubles the wait up to the maximum. With an initial 60 s and a maximum of 300
    // s, failures in a row wait 60, 120, 240, 300 and again 300 s.
    wait = backoff.next.count() > 0 ? backoff.next : endpoints.backoff_initial;
    wait = std::min(wait, endpoints.backoff_max);
    backoff.next = std::min(wait * 2, endpoints.backoff_max);
  }
  backoff.until = steady_clock::now() + wait;
  backoff.last = result.error().failure;
  log::info(kTarget, "engine install backing off", {{"wait_ms", wait.count()}});
}

}  // namespace

boost::asio::awaitable<std::expected<void, InstallFailure>> install(std::shared_ptr<runtime::AppHandle> app,
                                                                     Endpoints endpoints, ProgressFn on_progress,
                                                                     std::stop_token stop) {
  // A record made here lasts for this call alone. For waits to carry over, the caller must pass
  // the same shared record each time.
  if (!endpoints.backoff) endpoints.backoff = std::make_shared<InstallBackoff>();
  // During the wait the earlier reason is returned at once, with no hardware probe, no request and
  // no event.
  if (const auto waiting = waiting_out(*endpoints.backoff)) {
    log::debug(kTarget, "engine install waits out its back-off", {{"reason", code(*waiting)}});
    co_return failure(*waiting);
  }
  const hardware::SystemCaps caps = co_await hardware::probe(endpoints.hardware);
  const InstallBackend backend = choose_backend(caps);
  log::info(kTarget, "engine install picked backend",
            {{"backend", to_string(backend)},
             {"gpu_class", hardware::to_string(caps.gpu_class)},
             {"amd_driver", caps.amd_driver ? hardware::to_string(*caps.amd_driver) : std::string_view("none")}});

  // This value stands if the blocking task throws, since the assignment below is then skipped.
  // Such a failure is recorded and backs off like the others.
  std::expected<void, InstallError> outcome = std::unexpected(InstallError{InstallFailure::extract_failed, std::nullopt});
  try {
    // The lambda's references stay valid because the coroutine frame holds the parameters until
    // the task has ended.
    outcome = co_await runtime::blocking(
        [&] { return install_blocking(app.get(), backend, endpoints, on_progress, stop); });
  } catch (const std::exception& e) {
    log::warn(kTarget, "engine install task failed", {{"error", e.what()}});
  }
  // Recorded before the events go out, so a listener that asks for another install at once already
  // meets the back-off.
  record_outcome(*endpoints.backoff, endpoints, outcome);
  // A default std::expected<void, …> holds success, so just the failure has to be copied over.
  std::expected<void, InstallFailure> result;
  if (!outcome) result = failure(outcome.error().failure);

  if (result) {
    if (app) (void)app->emit(events::kEngineInstallDone, "{}");
    log::info(kTarget, "engine install complete", {{"stage", "done"}});
  } else {
    emit_failed(app.get(), result.error());
    log::warn(kTarget, "engine install failed", {{"reason", code(result.error())}});
  }
  co_return result;
}

namespace {

std::expected<void, InstallFailure> extract_file(const fs::path& archive, const fs::path& dest,
                                                 installer_archive::ArchiveKind kind) {
  // O_NOFOLLOW makes the open fail when the archive's last path component is a link, which is
  // reported as an io failure. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(InstallFailure::io);
  auto result = installer_archive::extract(fd, kind, dest);
  ::close(fd);
  if (result) return {};
  log::warn(kTarget, "engine archive extraction failed", {{"error", result.error().detail}});
  // Keeps trouble with reading or writing files apart from an archive whose contents could not be
  // unpacked.
  return failure(result.error().kind == installer_archive::ExtractError::Kind::io ? InstallFailure::io
                                                                                  : InstallFailure::extract_failed);
}

}  // namespace

// The caller states the format; unlike install_verified, this does not derive it from the file
// name, nor does it compare a digest.
std::expected<void, InstallFailure> extract_tar_gz(const fs::path& archive, const fs::path& dest) {
  return extract_file(archive, dest, installer_archive::ArchiveKind::tar_gz);
}

std::expected<void, InstallFailure> extract_zip(const fs::path& archive, const fs::path& dest) {
  return extract_file(archive, dest, installer_archive::ArchiveKind::zip);
}

}  // namespace quorva::llm::server::installer
