/*
 * Fetches a weight file and accepts it against a SHA-256 settled beforehand. The pieces are meant
 * to be chained by an installer: sources_of supplies the hosts, lock_target queues installs of one
 * file, expected_digest prefers the hub's live digest over the pin, and download_verified runs the
 * transfer and translates its failure. AutoInstallState stands beside that path and decides
 * whether a background attempt may start; a try_begin that returned true has to be answered by
 * finish or abandon, or later attempts stay refused.
 */
#include "image/weight_install.hpp"

#include <map>

#include "crypto/hex.hpp"
#include "downloads/helpers.hpp"
#include "downloads/job.hpp"
#include "downloads/orchestrator.hpp"
#include "runtime/http/client.hpp"

namespace quorva::image::weight_install {
namespace fs = std::filesystem;
using downloads::types::DownloadError;

namespace {

// Describes one file to the download engine. It owns copies of its strings and path, because the
// views and the reference it hands out point into its own members and hold only while the job
// lives.
class VerifiedJob final : public downloads::job::DownloadJob {
 public:
  VerifiedJob(std::string id, std::string url, fs::path target, std::string sha256, downloads::Endpoints endpoints)
      : id_(std::move(id)),
        url_(std::move(url)),
        target_(std::move(target)),
        sha256_(std::move(sha256)),
        endpoints_(std::move(endpoints)) {}

  std::string_view id() const override { return id_; }
  std::string_view url() const override { return url_; }
  const fs::path& target_path() const override { return target_; }
  std::string_view part_extension() const override { return "download"; }
  std::expected<downloads::helpers::DownloadClient, DownloadError> build_client() const override {
    return downloads::helpers::shared_download_client(endpoints_);
  }
  // The weights are the hub's files.
  downloads::job::Origin origin() const override { return {downloads::job::Source::hub, downloads::job::Asset::other}; }
  std::optional<std::string> expected_sha256() const override { return sha256_; }
  downloads::job::JobConfig config() const override {
    downloads::job::JobConfig c;
    // Hashing happens as the bytes arrive, so the finished file need not be read a second time to
    // compare it with expected_sha256.
    c.hash_while_streaming = true;
    return c;
  }

 private:
  std::string id_;
  std::string url_;
  fs::path target_;
  std::string sha256_;
  downloads::Endpoints endpoints_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<Sources> sources_of(const Endpoints& endpoints) {
  if (endpoints.weights_hub.empty()) return std::nullopt;
  Sources sources;
  sources.hub.hub_web_base = endpoints.weights_hub;
  sources.hub.allow_loopback_http = endpoints.weights_hub_loopback_http;
  // The loopback flag goes to both halves, so the digest probe and the download accept the same
  // hosts. The probe timeouts keep their defaults.
  sources.downloads.allow_loopback_http = endpoints.weights_hub_loopback_http;
  return sources;
}

bool is_placeholder_digest(std::string_view digest) {
  // An empty pin counts as a placeholder too, while a single character other than '0' makes it a
  // real one. Length and hex form are not checked here.
  return digest.empty() || digest.find_first_not_of('0') == std::string_view::npos;
}

std::optional<std::string> digest_from_linked_etag(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  // The length test also turns away a weak tag: W/"<64 digits>" loses only its closing quote,
  // which leaves 67 characters.
  if (value.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : value) {
    if (!crypto::hex::is_digit(c)) return std::nullopt;
    // Lower-casing gives the digest one spelling, so "AB12" at the hub and "ab12" in a pin read
    // alike.
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> fetch_live_sha256(std::string url, Sources sources) {
  runtime::http::Options options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = sources.probe_connect_timeout;
  options.total_timeout = sources.probe_total_timeout;
  // Following the redirect would replace the hub's own answer, which carries the digest header,
  // with the one from the storage host behind it.
  options.follow_redirects = false;
  options.environment_proxy = true;
  options.allow_loopback_http = sources.hub.allow_loopback_http;
  runtime::http::Request request;
  request.url = std::move(url);
  request.head_only = true;
  auto answer = co_await runtime::http::fetch_async(std::move(request), std::move(options));
  // A failed request, an absent header and a malformed value all end as no digest, so the caller
  // needs just one fallback.
  if (!answer) co_return std::nullopt;
  const auto etag = answer->head.header("x-linked-etag");
  if (!etag) co_return std::nullopt;
  co_return digest_from_linked_etag(*etag);
}

ImageBackendError map_download_error(const DownloadError& error) {
  using K = DownloadError::Kind;
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // kind. The return after the switch covers values outside the enumerators.
  switch (error.kind()) {
    case K::DestinationUnavailable:
    case K::InsufficientDiskSpace:
    case K::PathTooLong:
    case K::Io: return ImageBackendError::Kind::Io;
    case K::ChecksumMismatch: return ImageBackendError::Kind::ChecksumMismatch;
    case K::NotFound:
    case K::Unauthorized:
    case K::Network:
    case K::WriteFailed:
    case K::InvalidInput:
    case K::VerificationFailed: return ImageBackendError::Kind::Network;
  }
  return ImageBackendError::Kind::Network;
}

std::shared_ptr<runtime::AsyncMutex<>> TargetLocks::of(const fs::path& target) {
  std::error_code ec;
  // The weak form resolves the part of the path that exists and normalises the rest, so a target
  // not yet downloaded still gets a key. If resolving fails, the key is the path tidied by its
  // text alone.
  fs::path key = fs::weakly_canonical(target, ec);
  if (ec) key = target.lexically_normal();
  std::lock_guard lock(mutex_);
  // Entries are weak, so one expires once no install holds or waits for its mutex. Sweeping on
  // each call keeps the table from growing with every path ever used.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[key];
  // Looking up and filling the slot under one lock means two callers arriving together get the
  // same mutex instead of one each.
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<runtime::AsyncMutex<>>();
    slot = mutex;
  }
  return mutex;
}

boost::asio::awaitable<TargetLock> lock_target(TargetLocks& locks, fs::path target) {
  // The shared pointer is taken before waiting, so a queued install keeps the entry alive and a
  // third caller joins the same queue. It then travels with the guard, whose mutex must still
  // exist when it unlocks.
  auto mutex = locks.of(target);
  auto guard = co_await mutex->lock();
  co_return TargetLock(std::move(mutex), std::move(guard));
}

boost::asio::awaitable<std::optional<std::string>> expected_digest(std::string url, std::string_view pinned,
                                                                  Sources sources) {
  // The live digest comes first, so a file replaced at the hub is checked against its current
  // digest. `pinned` is a view read after the wait, so its characters must stay alive until this
  // coroutine ends.
  if (auto live = co_await fetch_live_sha256(std::move(url), std::move(sources))) co_return live;
  if (is_placeholder_digest(pinned)) co_return std::nullopt;
  co_return std::string(pinned);
}

boost::asio::awaitable<std::expected<void, ImageBackendError>> download_verified(std::string job_id, std::string url,
                                                                                 fs::path target,
                                                                                 std::string expected_sha256,
                                                                                 Sources sources, Progress progress) {
  // The job sits in the coroutine frame and therefore outlives the engine run that refers to it.
  VerifiedJob job(std::move(job_id), std::move(url), std::move(target), std::move(expected_sha256),
                  std::move(sources.downloads));
  auto on_event = [progress = std::move(progress)](downloads::types::JobEvent event) {
    if (!progress) return;
    if (const auto* p = std::get_if<downloads::types::event::Progress>(&event)) {
      progress(p->stage, p->downloaded, p->total);
    } else if (const auto* s = std::get_if<downloads::types::event::State>(&event)) {
      // The start is reported as zero of zero, which gives the listener a stage before the first
      // byte count. Other states and event types are dropped.
      if (s->state == downloads::types::JobState::Started) progress("downloading", 0, 0);
    }
  };
  auto result = co_await downloads::orchestrator::run_job_with_context(job, 0, nullptr, std::move(on_event));
  if (!result) co_return std::unexpected(map_download_error(result.error()));
  co_return std::expected<void, ImageBackendError>{};
}

bool AutoInstallState::try_begin() {
  std::lock_guard lock(mutex_);
  if (in_flight_) return false;
  // With the 300 second cooldown, a failure at second 1000 refuses attempts through 1299 and lets
  // one begin at 1300. Testing and setting the flag under one lock lets just one of several
  // callers win.
  if (failed_at_ && now() - *failed_at_ < kCooldown) return false;
  in_flight_ = true;
  return true;
}

void AutoInstallState::abandon() {
  std::lock_guard lock(mutex_);
  // The failure time is left as it was, since nothing was tried.
  in_flight_ = false;
}

void AutoInstallState::finish(bool success) {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  if (success) {
    failed_at_.reset();
  } else {
    // The cooldown counts from the end of the failed attempt, not from its start.
    failed_at_ = now();
  }
}

void AutoInstallState::say_failed(std::string_view target, std::string_view message, std::string_view reason) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mutex_);
    // The lock covers only the clock, which set_clock may replace; the warning is issued after it
    // is released.
    at = now();
  }
  failures_.occurred(target, reason, message, {{"reason", reason}}, at);
}

void AutoInstallState::say_succeeded(std::string_view target, std::string_view cleared_message) {
  failures_.cleared(target, cleared_message);
}

bool AutoInstallState::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void AutoInstallState::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void AutoInstallState::reset() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  failed_at_.reset();
}

// Takes no lock itself: callers already hold mutex_, which cannot be locked twice by one thread.
// An injected clock runs under that lock, so it must not call back into this object.
std::chrono::steady_clock::time_point AutoInstallState::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

}  // namespace quorva::image::weight_install
