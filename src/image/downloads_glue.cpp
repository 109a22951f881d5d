/*
 * Turns a model or LoRA reference into a download job and runs it through the download queue or
 * directly, while the caller waits. Both routes begin in build_hf_job or build_civitai_job, which
 * fix the id, the address and the target file; enqueue_job or run_direct takes over from there.
 * For rows kept in the state file, the persist functions record the facts, and the functions that
 * take an entry rebuild the job through the same builders, so a resumed download meets the same
 * checks as a new one. Metadata lookups start detached from finalize, and their failure leaves
 * only a debug line.
 */
#include "image/downloads_glue.hpp"

#include <algorithm>
#include <span>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "downloads/helpers.hpp"
#include "downloads/orchestrator.hpp"
#include "image/asset_path.hpp"
#include "image/format.hpp"
#include "image/lora_meta.hpp"
#include "image/weight_install.hpp"
#include "llm/hf.hpp"
#include "runtime/blocking.hpp"
#include "storage/json.hpp"

namespace quorva::image::downloads_glue {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using downloads::types::DownloadError;
using downloads::types::JobEvent;
using downloads::types::JobEventCallback;

namespace {

constexpr ImageBackendError kInvalid = ImageBackendError::Kind::InvalidInput;

// Blank text counts as absent, but text that passes is returned untrimmed; catalog_row_name
// therefore trims again before showing it.
std::optional<std::string> not_blank(const std::optional<std::string>& text) {
  if (!text || diagnostics::text::trim(*text).empty()) return std::nullopt;
  return text;
}

// Prefers the system's message for the error code and falls back to the error's own text when no
// code is set.
std::string reason_of(const storage::IoError& error) { return error.code ? error.code.message() : error.text(); }

// A failed lookup is logged and swallowed, because this runs detached and no caller is left to
// receive an error.
asio::awaitable<void> lora_lookup(fs::path path, sidecar::CatalogLookup lookup) {
  auto done = co_await lora_meta::maybe_write_lora_sidecar_for(std::move(path), std::move(lookup));
  if (!done) log::debug(kLogTarget, "lora metadata sidecar lookup skipped", {{"reason", reason_of(done.error())}});
}

asio::awaitable<void> hf_lookups(fs::path path, bool is_lora, sidecar::CatalogLookup lookup) {
  // The two lookups run one after the other, and a failure of the first does not stop the second.
  // Path and lookup are still needed afterwards, so they may be moved only in the last call.
  auto catalog = co_await sidecar::maybe_write_civitai_sidecar_for(path, lookup);
  if (!catalog) log::debug(kLogTarget, "civitai sidecar lookup skipped", {{"reason", reason_of(catalog.error())}});
  if (is_lora) co_await lora_lookup(std::move(path), std::move(lookup));
}

// The id by which the listings find the installed file.
std::string asset_id_of(const fs::path& target) { return target.stem().string(); }

// Runs the job inside the caller's coroutine, with no queue row. The image handle must not be
// null, since its target locks are used without a test. The result is the installed file's stem,
// or an error that is either a backend error or the download's own.
asio::awaitable<std::expected<std::string, DirectError>> run_direct(
    ImageHandle image, std::shared_ptr<const downloads::job::DownloadJob> job, JobEventCallback on_progress,
    std::optional<downloads::queue::QueueHandle> queue, std::stop_token stop = {}) {
  // A target the queue is already using is refused at once with Io, before waiting for the lock;
  // without a queue this test is skipped.
  if (queue && co_await downloads::queue::target_in_use(*queue, job->target_path()))
    co_return std::unexpected(DirectError(ImageBackendError(ImageBackendError::Kind::Io)));
  // Held in a local until the coroutine returns, so a second install of the same file waits for
  // the whole run, not just for its start.
  auto held = co_await weight_install::lock_target(image->weight_targets, job->target_path());
  auto result =
      co_await downloads::orchestrator::run_job_with_context(*job, 0, nullptr, std::move(on_progress), stop);
  if (!result) co_return std::unexpected(DirectError(std::move(result.error())));
  // A run can end without an error and still not be complete; that case is reported as Cancelled,
  // so a caller never gets an id for an unfinished file.
  if (!result->completed()) co_return std::unexpected(DirectError(ImageBackendError(ImageBackendError::Kind::Cancelled)));
  co_return asset_id_of(job->target_path());
}

// Adds the job to the queue, with persistence data if given, and starts the queue if it is idle.
// The id comes back as soon as the row is accepted, not when the download ends; later news arrives
// through the callbacks.
asio::awaitable<std::expected<std::string, ImageBackendError>> enqueue_job(
    downloads::queue::QueueHandle queue, std::shared_ptr<const downloads::job::DownloadJob> job,
    JobEventCallback on_event, std::string_view message,
    std::optional<downloads::queue::PersistInfo> persist = std::nullopt, JobEventCallback follower = nullptr) {
  std::string id(job->id());
  const std::string url(job->url());
  // A transient failure pauses the row for a Resume, as the language-model rows do; one with persistence data
  // is kept in the state file across an exit as well.
  // One co_await per statement, no temporaries inside it: g++ 12 destroys those of a conditional twice.
  downloads::queue::EnqueueResult added;
  if (persist) {
    auto info = std::move(*persist);
    added = co_await downloads::queue::enqueue_persisted(queue, id, job, std::move(on_event), std::move(info),
                                                         std::move(follower));
  } else {
    added = co_await downloads::queue::enqueue(queue, id, job, std::move(on_event), true, std::move(follower));
  }
  using Kind = downloads::queue::EnqueueResult::Kind;
  // Two references can sanitise to one id (and one file); only the same address joins the live job.
  if (added.kind == Kind::duplicate_id && added.existing_url != url) co_return std::unexpected(kInvalid);
  // Another row with a different id already writes this file, so the request is refused with Io,
  // the same answer run_direct gives.
  if (added.kind == Kind::target_in_use) co_return std::unexpected(ImageBackendError(ImageBackendError::Kind::Io));
  // Also reached when the same address was already queued: the caller then gets the id of the live
  // job and no second download is added.
  downloads::queue::start_next_if_idle(queue, co_await asio::this_coro::executor);
  log::info(kLogTarget, message, {{"count", 1}});
  co_return id;
}

}  // namespace

ImageHfJob::ImageHfJob(std::string id, std::string url, fs::path target, bool is_lora, Context context)
    : id_(std::move(id)), url_(std::move(url)), target_(std::move(target)), is_lora_(is_lora),
      context_(std::move(context)) {}

std::expected<downloads::helpers::DownloadClient, DownloadError> ImageHfJob::build_client() const {
  return downloads::helpers::shared_download_client(context_.downloads);
}

downloads::job::JobConfig ImageHfJob::config() const {
  downloads::job::JobConfig config;
  config.check_when_known = true;
  config.linked_facts = true;
  return config;
}

// Judges the answer against the address first asked for, so url_ has to stay the original one and
// not be replaced by a redirect target.
std::optional<DownloadError> ImageHfJob::judge_answer(const runtime::http::Head& head) const {
  return downloads::helpers::refused_storage_link(head, url_);
}

asio::awaitable<std::expected<void, DownloadError>> ImageHfJob::finalize(fs::path target_path) const {
  // Spawned detached so that the job finishes without waiting for the lookups. The coroutine takes
  // its path, flag and lookup by value, since it may outlive this call and the job itself.
  asio::co_spawn(co_await asio::this_coro::executor, hf_lookups(std::move(target_path), is_lora_, context_.lookup()),
                 asio::detached);
  co_return std::expected<void, DownloadError>{};
}

CivitaiJob::CivitaiJob(std::string id, std::string url, fs::path target,
                       std::optional<sidecar::CivitaiSidecar> sidecar, bool is_lora, Context context,
                       std::optional<std::string> sha256, std::uint64_t size_bytes,
                       std::optional<std::string> crc32)
    : id_(std::move(id)),
      url_(std::move(url)),
      target_(std::move(target)),
      sidecar_(std::move(sidecar)),
      is_lora_(is_lora),
      context_(std::move(context)),
      sha256_(std::move(sha256)),
      size_bytes_(size_bytes),
      crc32_(std::move(crc32)) {}

downloads::job::JobConfig CivitaiJob::config() const {
  downloads::job::JobConfig config;
  config.check_when_known = true;
  return config;
}

// A size of 0 means the catalog gave none, and no size is then demanded. Otherwise the size is
// passed with a tolerance, the same one catalog_file_installed applies to a file on disk.
std::optional<downloads::job::ExpectedSize> CivitaiJob::expected_size() const {
  if (size_bytes_ == 0) return std::nullopt;
  return downloads::job::ExpectedSize{size_bytes_, kCatalogSizeSlack};
}

std::expected<downloads::helpers::DownloadClient, DownloadError> CivitaiJob::build_client() const {
  return downloads::helpers::shared_download_client(context_.downloads);
}

// Uses this step to write the metadata record for the final target, which is why the part file's
// path is ignored. catalog_file_installed later reads that record to recognise the version. A
// failed write is only logged and does not fail the download, but the file will then not be
// recognised as installed.
asio::awaitable<std::expected<void, DownloadError>> CivitaiJob::verify(fs::path /*part_path*/) const {
  if (sidecar_) {
    // The disk write goes through the blocking helper to keep it off the coroutine's executor. The
    // lambda's references stay valid because the coroutine waits here for the result.
    auto written = co_await runtime::blocking([&] { return sidecar::write_civitai_sidecar(target_, *sidecar_); });
    if (!written) log::debug(kLogTarget, "civitai sidecar write skipped", {{"reason", reason_of(written.error())}});
  }
  co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> CivitaiJob::finalize(fs::path target_path) const {
  // The only trace in the log that the content was not compared with a digest; size_checked tells
  // whether at least a size was known.
  if (!sha256_ && !crc32_)
    log::info(kLogTarget, "catalog file installed without a digest check",
              {{"id", id_}, {"size_checked", size_bytes_ != 0}});
  // Only a LoRA needs a further lookup here, as the catalog record was already written in verify;
  // a hub file has no such record and looks up both.
  if (is_lora_) {
    asio::co_spawn(co_await asio::this_coro::executor, lora_lookup(std::move(target_path), context_.lookup()),
                   asio::detached);
  }
  co_return std::expected<void, DownloadError>{};
}

namespace {

// The path of an absolute address, without its query or fragment ("" when it has none).
std::string_view path_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return {};
  std::string_view path = url.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

// The catalog's sign-in page, where it sends a download that needs a signed-in account ("/login?returnUrl=…").
bool is_sign_in_page(std::string_view url) {
  const std::string_view path = path_of(url);
  // Matches whole path segments: "/login" and "/login/x" count, "/login-help" does not.
  return path == "/login" || path.starts_with("/login/");
}

}  // namespace

// Sorts refusals by status and by whether the request was redirected. A 401, or a redirect to the
// sign-in page with whatever status, means sign-in is required. A 403 means an expired link after
// a redirect and early access without one. Other statuses return nothing, so they are not judged
// here.
std::optional<DownloadError> CivitaiJob::judge_answer(const runtime::http::Head& head) const {
  using Cause = downloads::types::FailureCause;
  const bool redirected = !head.url.empty() && head.url != url_;
  // Must come before the status tests: a sign-in page can answer 200, and its HTML would otherwise
  // pass for the model file.
  if (redirected && is_sign_in_page(head.url)) return DownloadError::Unauthorized().with_cause(Cause::SignInRequired);
  if (head.status == 401) return DownloadError::Unauthorized().with_cause(Cause::SignInRequired);
  if (head.status != 403) return std::nullopt;
  return DownloadError::Unauthorized().with_cause(redirected ? Cause::LinkExpired : Cause::EarlyAccess);
}

// Splits the reference at its first colon, with the repository before it and the file path after
// it. The reference is checked before the hub, so a malformed one gives InvalidInput even when no
// hub is set.
std::expected<std::shared_ptr<ImageHfJob>, ImageBackendError> build_hf_job(const Context& context,
                                                                           std::string_view reference, bool is_lora) {
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos) return std::unexpected(kInvalid);
  const auto target = asset_path::target_path_for_ref(context.settings.download_paths, reference, is_lora);
  if (!target) return std::unexpected(kInvalid);
  // A context with no hub fetches nothing: the file is as unreachable as behind a failed connection.
  if (context.hub.hub_web_base.empty()) return std::unexpected(ImageBackendError(ImageBackendError::Kind::Network));
  std::string url =
      llm::hf::hub_file_url(context.hub.hub_web_base, reference.substr(0, colon), reference.substr(colon + 1));
  return std::make_shared<ImageHfJob>(asset_path::sanitize_asset_id(reference), std::move(url), *target, is_lora,
                                      context);
}

// Version 93211 with the stem "dream" hands "civitai-93211-dream" to the sanitiser. The version
// number keeps equally named files of different versions apart, both as queue ids and as files on
// disk.
std::string civitai_job_id(std::uint64_t version_id, std::string_view file_name) {
  const std::string stem = format::strip_ext(std::string(file_name));
  return asset_path::sanitize_asset_id("civitai-" + std::to_string(version_id) + "-" + stem);
}

// Gives the id build_civitai_job would use, without building a job, and nothing when the file name
// cannot be sanitised. Both must derive it the same way, or a caller would look for a row that
// does not exist.
std::optional<std::string> civitai_job_id(const CivitaiDownloadSpec& spec) {
  const auto file_name = sidecar::sanitize_civitai_filename(spec.file_name);
  if (!file_name) return std::nullopt;
  return civitai_job_id(spec.version_id, *file_name);
}

std::expected<std::shared_ptr<CivitaiJob>, ImageBackendError> build_civitai_job(const Context& context,
                                                                               const CivitaiDownloadSpec& spec) {
  // The address is checked before anything is derived from the spec, and the check needs the image
  // context's endpoints, so a context without one is refused as invalid input.
  if (!context.image || !sidecar::is_safe_civitai_url(spec.download_url, context.image->endpoints))
    return std::unexpected(kInvalid);
  const auto file_name = sidecar::sanitize_civitai_filename(spec.file_name);
  if (!file_name) return std::unexpected(kInvalid);
  const auto& paths = context.settings.download_paths;
  const fs::path dir = spec.is_lora ? asset_path::loras_dir(paths) : asset_path::image_models_dir(paths);
  std::string id = civitai_job_id(spec.version_id, *file_name);
  const std::string ext = fs::path(*file_name).extension().string();
  // Refuses a name with no extension and one ending in a bare dot, whose extension is just ".";
  // the substr(1) below then always has at least one character to return.
  if (ext.size() < 2 || !storage::json::is_valid_utf8(ext)) return std::unexpected(kInvalid);
  // The extension is appended as text because the id may itself contain dots, and replacing an
  // extension would cut it: id "a.b" becomes "a.b.safetensors". The file's stem is thus the id
  // again, which is what run_direct returns.
  const fs::path target = dir / (id + "." + format::ascii_lower(std::string_view(ext).substr(1)));

  sidecar::CivitaiSidecar record;
  record.civitai_version_id = spec.version_id;
  record.civitai_model_id = spec.model_id;
  record.base_model = not_blank(spec.base_model);
  record.model_name = not_blank(spec.model_name);
  record.recommended = spec.recommended.value_or(civitai::sidecar::CivitaiRecommended{});
  // Set when the catalog gave neither digest, the same condition under which finalize logs the
  // missing check, so the record keeps that fact beside the file.
  record.unverified = !spec.sha256 && !spec.crc32;
  return std::make_shared<CivitaiJob>(std::move(id), spec.download_url, target, std::move(record),
                                      spec.is_lora, context, spec.sha256, spec.size_bytes, spec.crc32);
}

// Builds the text parse_catalog_ref reads: version 12, file 34 as a LoRA is "civitai:lora:12:34".
// State files hold these strings, so a change of format would leave saved rows unreadable.
std::string catalog_ref(std::uint64_t version_id, std::uint64_t file_id, bool is_lora) {
  return std::string("civitai:") + (is_lora ? "lora" : "model") + ":" + std::to_string(version_id) + ":" +
         std::to_string(file_id);
}

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits at most, so the sum cannot overflow: 9999999999999999999 is still below the
  // 64-bit limit of 18446744073709551615. Twenty digits could exceed it. Leading zeros are
  // accepted.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A state-file reference "<source>:<model|lora>:<rest>": whether it names a LoRA, and the rest.
struct KindedRef {
  bool is_lora = false;
  std::string_view rest;
};
std::optional<KindedRef> kinded_ref(std::string_view text, std::string_view source) {
  // The length test comes before the index, so text that is just the source name is refused
  // without reading past its end. "civitai:lora:12:34" with source "civitai" leaves "lora:12:34",
  // and then a LoRA with the rest "12:34".
  if (!text.starts_with(source) || text.size() <= source.size() || text[source.size()] != ':') return std::nullopt;
  text.remove_prefix(source.size() + 1);
  if (text.starts_with("model:")) return KindedRef{false, text.substr(6)};
  if (text.starts_with("lora:")) return KindedRef{true, text.substr(5)};
  return std::nullopt;
}

}  // namespace

std::optional<CatalogRef> parse_catalog_ref(std::string_view text) {
  const auto kinded = kinded_ref(text, "civitai");
  if (!kinded) return std::nullopt;
  text = kinded->rest;
  CatalogRef ref;
  ref.is_lora = kinded->is_lora;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto version = decimal(text.substr(0, colon));
  // Everything after the first colon has to be digits, so a third number such as "12:34:5" is
  // refused here.
  const auto file = decimal(text.substr(colon + 1));
  // Zero is no valid id on either side; enqueue_civitai_asset relies on a file id of 0 meaning
  // "unknown" and does not persist such a download.
  if (!version || !file || *version == 0 || *file == 0) return std::nullopt;
  ref.version_id = *version;
  ref.file_id = *file;
  return ref;
}

std::string catalog_row_name(const std::optional<std::string>& model_name, std::string_view file_name) {
  const auto model = not_blank(model_name);
  if (!model) return std::string(file_name);
  return std::string(diagnostics::text::trim(*model)) + " \u00b7 " + std::string(file_name);
}

// Three tests have to hold: a regular file at the job's target, a size within the tolerance when
// one is known, and a metadata record naming the same version. A file with no readable record
// counts as not installed, whatever its size.
bool catalog_file_installed(const CivitaiJob& job, std::uint64_t size_bytes) {
  std::error_code ec;
  const fs::path& target = job.target_path();
  if (!fs::is_regular_file(target, ec)) return false;
  const auto size = fs::file_size(target, ec);
  if (ec) return false;
  // The tolerance is added on both sides and never subtracted, since the sizes are unsigned and a
  // small one minus the tolerance would wrap to a huge number.
  if (size_bytes > 0 && (size + kCatalogSizeSlack < size_bytes || size > size_bytes + kCatalogSizeSlack)) return false;
  const auto record = sidecar::read_civitai_sidecar_at(target);
  return record && job.sidecar() && record->civitai_version_id == job.sidecar()->civitai_version_id;
}

// Records what job_from_entry needs to rebuild this job. Target, address and file name are stored
// as given, and the metadata travels as compact JSON, so a resumed download can write the same
// record.
downloads::queue::PersistInfo catalog_persist_info(const CivitaiJob& job, const CivitaiDownloadSpec& spec) {
  downloads::queue::PersistInfo info;
  info.model_ref = catalog_ref(spec.version_id, spec.file_id, spec.is_lora);
  info.kind = std::string(downloads::persistence::kCatalogKind);
  downloads::persistence::PausedEntry facts;
  facts.version_id = spec.version_id;
  facts.file_id = spec.file_id;
  facts.file_name = spec.file_name;
  facts.url = spec.download_url;
  facts.target = job.target_path().string();
  facts.lora = spec.is_lora;
  facts.name = catalog_row_name(spec.model_name, spec.file_name);
  if (job.sidecar()) facts.sidecar = storage::json::to_compact(*job.sidecar());
  info.facts = std::move(facts);
  return info;
}

namespace {

// The file the entry's part file belongs to, under the name its install gave it: nothing else is resumed.
bool names_job(const downloads::job::DownloadJob& job, const downloads::persistence::PausedEntry& entry, Held held) {
  // In this mode the builder's own id and target stand, and the entry's are not compared.
  // Otherwise an entry without a target fails, as does one whose id or path differs from the
  // rebuilt job's.
  if (held == Held::to_builder) return true;
  return entry.target && job.id() == entry.id && job.target_path() == fs::path(*entry.target);
}

}  // namespace

// Rebuilds a catalog job from a saved row. The reference decides version, file and kind; the other
// facts fill in the spec, which then passes through build_civitai_job like a new request. Nothing
// is downloaded or queued here.
std::expected<std::shared_ptr<CivitaiJob>, ImageBackendError> job_from_entry(
    const Context& context, const downloads::persistence::PausedEntry& entry, Held held) {
  const auto ref = parse_catalog_ref(entry.model_ref);
  if (!ref || !entry.file_name || !entry.url) return std::unexpected(kInvalid);
  // The same facts may be stored twice, and any that are present have to agree with the reference:
  // "civitai:model:5:9" beside a version_id of 6 is refused. Absent ones are accepted.
  if ((entry.version_id && *entry.version_id != ref->version_id) || (entry.file_id && *entry.file_id != ref->file_id) ||
      (entry.lora && *entry.lora != ref->is_lora))
    return std::unexpected(kInvalid);
  CivitaiDownloadSpec spec;
  spec.file_name = *entry.file_name;
  spec.download_url = *entry.url;
  spec.version_id = ref->version_id;
  spec.file_id = ref->file_id;
  spec.is_lora = ref->is_lora;
  spec.sha256 = entry.sha256;
  if (entry.crc32) {
    // Written by this program as the catalog's 8 hex digits; anything else is not an entry it wrote.
    const bool hex = entry.crc32->size() == 8 && std::ranges::all_of(*entry.crc32, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex) return std::unexpected(kInvalid);
    spec.crc32 = entry.crc32;
  }
  // An absent total becomes 0, which switches the size check off in expected_size.
  spec.size_bytes = entry.total_bytes.value_or(0);
  if (entry.sidecar) {
    auto record = storage::json::read_text(*entry.sidecar, [](const storage::json::Reader& rd,
                                                              const storage::json::Node& node) {
      return sidecar::CivitaiSidecar::read(rd, node);
    });
    // Metadata that does not parse or belongs to another version is dropped, not treated as an
    // error: the download can still resume, only without model name, base model and recommended
    // settings.
    if (record && record->civitai_version_id == ref->version_id) {
      spec.model_id = record->civitai_model_id;
      spec.base_model = record->base_model;
      spec.model_name = record->model_name;
      spec.recommended = record->recommended;
    }
  }
  auto job = build_civitai_job(context, spec);
  if (!job) return std::unexpected(job.error());
  // Compared last, because the id and target to compare with exist only once the job is rebuilt.
  if (!names_job(**job, entry, held)) return std::unexpected(kInvalid);
  return job;
}

std::string hub_image_ref(std::string_view reference, bool is_lora) {
  return std::string("hub:") + (is_lora ? "lora:" : "model:") + std::string(reference);
}

std::optional<HubImageRef> parse_hub_image_ref(std::string_view text) {
  const auto kinded = kinded_ref(text, "hub");
  if (!kinded) return std::nullopt;
  text = kinded->rest;
  HubImageRef ref;
  ref.is_lora = kinded->is_lora;
  // Only a reference an install accepts, as the install gave it.
  const auto extensions = ref.is_lora ? std::span<const std::string_view>(asset_path::kLoraExtensions)
                                      : std::span<const std::string_view>(asset_path::kModelExtensions);
  // The validated form has to equal the stored text exactly. A reference that validation would
  // alter is refused, as it could lead to a different id and file than the install used.
  const auto checked = asset_path::validate_asset_ref(text, extensions);
  if (!checked || *checked != text) return std::nullopt;
  ref.reference = *checked;
  return ref;
}

downloads::queue::PersistInfo hub_persist_info(const ImageHfJob& job, std::string_view reference) {
  downloads::queue::PersistInfo info;
  info.model_ref = hub_image_ref(reference, job.is_lora());
  info.kind = std::string(downloads::persistence::kHubImageKind);
  downloads::persistence::PausedEntry facts;
  facts.target = job.target_path().string();
  facts.lora = job.is_lora();
  // Takes what follows the last colon or slash: "owner/repo:sub/a.safetensors" gives
  // "a.safetensors". With neither character present the whole reference is used.
  const auto slash = reference.find_last_of(":/");
  facts.file_name = std::string(reference.substr(slash == std::string_view::npos ? 0 : slash + 1));
  facts.name = facts.file_name;
  info.facts = std::move(facts);
  return info;
}

// The hub counterpart of job_from_entry. The address is not read from the entry but built again
// from the context's current hub, so a saved row follows a changed hub base.
std::expected<std::shared_ptr<ImageHfJob>, ImageBackendError> hub_job_from_entry(
    const Context& context, const downloads::persistence::PausedEntry& entry, Held held) {
  const auto ref = parse_hub_image_ref(entry.model_ref);
  if (!ref || (entry.lora && *entry.lora != ref->is_lora)) return std::unexpected(kInvalid);
  auto job = build_hf_job(context, ref->reference, ref->is_lora);
  if (!job) return std::unexpected(job.error());
  if (!names_job(**job, entry, held)) return std::unexpected(kInvalid);
  return job;
}

asio::awaitable<std::expected<std::string, ImageBackendError>> enqueue_hf_asset(downloads::queue::QueueHandle queue,
                                                                               Context context, std::string reference,
                                                                               bool is_lora, JobEventCallback on_event,
                                                                               JobEventCallback follower) {
  auto job = build_hf_job(context, reference, is_lora);
  if (!job) co_return std::unexpected(job.error());
  // Kept in the state file from its start, so an exit or a kill leaves a row to resume, not a stray part file.
  auto persist = hub_persist_info(**job, reference);
  // The job is moved away in this call, which is why the persistence data had to be taken from it
  // beforehand.
  co_return co_await enqueue_job(std::move(queue), std::move(*job), std::move(on_event), "image asset enqueued",
                                 std::move(persist), std::move(follower));
}

asio::awaitable<std::expected<std::string, ImageBackendError>> enqueue_civitai_asset(downloads::queue::QueueHandle queue,
                                                                                    Context context,
                                                                                    CivitaiDownloadSpec spec,
                                                                                    JobEventCallback on_event,
                                                                                    JobEventCallback follower) {
  auto job = build_civitai_job(context, spec);
  if (!job) co_return std::unexpected(job.error());
  std::optional<downloads::queue::PersistInfo> persist;
  // Without a file id the reference would end in 0, which parse_catalog_ref refuses, so such a
  // download is queued without a state-file row.
  if (spec.file_id != 0) persist = catalog_persist_info(**job, spec);
  co_return co_await enqueue_job(std::move(queue), std::move(*job), std::move(on_event), "civitai asset enqueued",
                                 std::move(persist), std::move(follower));
}

asio::awaitable<std::expected<std::string, DirectError>> download_hf_asset(
    Context context, std::string reference, bool is_lora, JobEventCallback on_progress,
    std::optional<downloads::queue::QueueHandle> queue, std::stop_token stop) {
  auto job = build_hf_job(context, reference, is_lora);
  if (!job) co_return std::unexpected(DirectError(job.error()));
  co_return co_await run_direct(context.image, std::move(*job), std::move(on_progress), std::move(queue),
                                stop);
}

asio::awaitable<std::expected<std::string, DirectError>> download_civitai_asset(Context context,
                                                                                 CivitaiDownloadSpec spec,
                                                                                 JobEventCallback on_progress) {
  auto job = build_civitai_job(context, spec);
  if (!job) co_return std::unexpected(DirectError(job.error()));
  // No queue is passed, so the test for a target in use is skipped, and the default stop token can
  // never ask for a stop.
  co_return co_await run_direct(context.image, std::move(*job), std::move(on_progress), std::nullopt);
}

// Reduces job events to a pair of byte counts and drops all events but progress. The returned
// callback owns on_progress, which may be empty.
JobEventCallback companion_progress(std::function<void(std::uint64_t, std::uint64_t)> on_progress,
                                    std::uint64_t fallback_total) {
  return [on_progress = std::move(on_progress), fallback_total](JobEvent event) {
    const auto* p = std::get_if<downloads::types::event::Progress>(&event);
    if (p == nullptr || !on_progress) return;
    // A total of 0 means the size is not known yet: with a fallback of 500, progress of 20 out of
    // 0 is reported as 20 out of 500.
    on_progress(p->downloaded, p->total == 0 ? fallback_total : p->total);
  };
}

}  // namespace quorva::image::downloads_glue
