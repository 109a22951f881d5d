#include "llm/server/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "diagnostics/log.hpp"
#include "downloads/helpers.hpp"
#include "downloads/orchestrator.hpp"
#include "llm/hf.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/metadata/gguf_sniff.hpp"
#include "llm/server/hf_ref.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "llm/tool_patch.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/client.hpp"
#include "storage/json.hpp"

namespace quorva::llm::server::download {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = diagnostics::log;
namespace filename = metadata::filename;
using downloads::types::DownloadError;
using downloads::types::JobEvent;
using downloads::types::JobState;

namespace {

constexpr std::uint32_t kQuantisedRank = 999;

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

// The name without its last extension (".gguf" alone keeps its dot).
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_mmproj_candidate(std::string_view rfilename) {
  if (rfilename.find('/') != std::string_view::npos) return false;
  const std::string lowered = filename::ascii_lower(rfilename);
  return lowered.starts_with("mmproj") && lowered.ends_with(".gguf");
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

struct Reuse {
  fs::path path;
  std::uint64_t size = 0;
  bool cross_dir = false;
};

// A file of the right size at the target, else in the first model directory that holds one of that name.
// Without a known size nothing is reused: a file of the same name may be another model's projector or a
// cut-off copy.
std::optional<Reuse> find_reusable(const fs::path& target, const std::vector<fs::path>& model_dirs,
                                   std::optional<std::uint64_t> expected_size) {
  if (!expected_size) return std::nullopt;
  if (auto size = regular_file_size(target); size && *size == *expected_size) return Reuse{target, *size, false};
  const fs::path leaf = target.filename();
  if (leaf.empty()) return std::nullopt;
  for (const auto& dir : model_dirs) {
    const fs::path candidate = dir / leaf;
    if (sidecar::same_path(candidate, target)) continue;
    if (auto size = regular_file_size(candidate); size && *size == *expected_size)
      return Reuse{candidate, *size, true};
  }
  return std::nullopt;
}

// The repository answer, read by pieces so the cap holds before a byte too many is kept.
struct LookupAnswer {
  enum class Kind : std::uint8_t { body, transport, status, too_large } kind = Kind::body;
  std::string body;
  long status = 0;
  std::string error;
};

LookupAnswer fetch_repo_info(const runtime::http::Options& options, const std::string& url) {
  LookupAnswer answer;
  long status = 0;
  bool too_large = false;
  runtime::http::BodyHooks hooks;
  hooks.on_head = [&](const runtime::http::Head& head) {
    status = head.status;
    return head.success();
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    if (answer.body.size() + chunk.size() > kLookupBodyCap) {
      too_large = true;
      return false;
    }
    answer.body.append(chunk);
    return true;
  };
  auto head = runtime::http::fetch_chunks({url, std::nullopt, {}}, options, std::move(hooks));
  if (too_large) {
    answer.kind = LookupAnswer::Kind::too_large;
    answer.error = "answer larger than " + std::to_string(kLookupBodyCap) + " bytes";
  } else if (status != 0 && (status < 200 || status > 299)) {
    answer.kind = LookupAnswer::Kind::status;
    answer.status = status;
  } else if (!head) {
    answer.kind = LookupAnswer::Kind::transport;
    answer.error = head.error().text();
  }
  return answer;
}

// The file's SHA-256 in lower-case hex; none when it cannot be read whole.
std::optional<std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  crypto::Sha256 hash;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1 << 20]);
  bool ok = hash.ok();
  while (ok) {
    const ssize_t n = ::read(fd, buffer.get(), 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  const auto digest = hash.finish();
  if (!digest) return std::nullopt;
  return crypto::hex::encode(*digest);
}

// The install's record: everything but the projector, which only the finalisation knows.
std::optional<sidecar::ModelSidecar> install_record(std::string_view model_ref, std::uint64_t size) {
  const auto ref = hf_ref::parse_hf_ref(model_ref);
  if (!ref) return std::nullopt;
  sidecar::ModelSidecar record;
  record.id = sidecar::sanitize_stem(model_ref);
  record.repo = ref->repo;
  record.size_bytes = size;
  return record;
}

}  // namespace

HubContext HubContext::of(const config::DesktopSettings& settings, llm::Endpoints hub) {
  HubContext context;
  context.download.allow_loopback_http = hub.allow_loopback_http;
  context.hub = std::move(hub);
  context.download_dir = settings.download_paths.llm;
  context.model_dirs = settings.model_dirs;
  return context;
}

// ---- The download job ------------------------------------------------------------------------------------

GgufHfJob::GgufHfJob(std::string id, std::string url, fs::path target_path, downloads::Endpoints client,
                     std::optional<std::string> sha256, std::optional<std::uint64_t> size)
    : id_(std::move(id)),
      url_(std::move(url)),
      target_path_(std::move(target_path)),
      client_(std::move(client)),
      sha256_(std::move(sha256)),
      size_(size) {}

std::optional<downloads::job::ExpectedSize> GgufHfJob::expected_size() const {
  if (!size_) return std::nullopt;
  return downloads::job::ExpectedSize{*size_, 0};
}

std::optional<std::string> normalized_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (const char c : text) {
    const char l = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return std::nullopt;
    out.push_back(l);
  }
  return out;
}

std::optional<DownloadError> GgufHfJob::judge_answer(const runtime::http::Head& head) const {
  return downloads::helpers::refused_storage_link(head, url_);
}

std::expected<downloads::helpers::DownloadClient, DownloadError> GgufHfJob::build_client() const {
  return downloads::helpers::shared_download_client(client_);
}

downloads::job::JobConfig GgufHfJob::config() const {
  downloads::job::JobConfig config;
  config.emit_initial_progress = true;
  config.check_when_known = true;
  config.linked_facts = true;
  return config;
}

asio::awaitable<std::expected<void, DownloadError>> GgufHfJob::verify(fs::path part_path) const {
  // Not fatal when it fails: the finalisation writes the sidecar again once the file is in place.
  if (model_ref_)
    co_await runtime::blocking([&] { record_install_before_rename(*model_ref_, target_path_, part_path); });
  co_return std::expected<void, DownloadError>{};
}

std::string install_id_for(std::string_view model_ref) { return sidecar::sanitize_stem(model_ref); }

std::expected<GgufHfJob, BackendError> build_gguf_job(std::string_view model_ref, std::string id,
                                                      const HubContext& context,
                                                      std::optional<std::string> sha256) {
  const auto ref = hf_ref::parse_hf_ref(model_ref);
  if (!ref) return std::unexpected(BackendError::internal("invalid model reference"));
  auto target = hf_ref::target_path_for_ref(model_ref, context.download_dir);
  if (!target) return std::unexpected(BackendError::internal("invalid model reference"));
  GgufHfJob job(std::move(id), hf::hub_file_url(context.hub.hub_web_base, ref->repo, ref->file),
                std::move(*target), context.download, std::move(sha256));
  job.record_as(std::string(model_ref));
  return job;
}

asio::awaitable<std::expected<std::string, BackendError>> enqueue_gguf_download(
    downloads::queue::QueueHandle queue, std::string model_ref, downloads::types::JobEventCallback on_event,
    HubContext context, std::optional<std::string> sha256) {
  std::string id = install_id_for(model_ref);
  // The target path may create the default models directory: file work, off the run time's threads.
  auto job =
      co_await runtime::blocking([&] { return build_gguf_job(model_ref, id, context, std::move(sha256)); });
  if (!job) co_return std::unexpected(std::move(job.error()));
  const auto result = co_await downloads::queue::enqueue_with_persist(
      std::move(queue), id, std::make_shared<GgufHfJob>(std::move(*job)), std::move(on_event), model_ref,
      std::string(kQueueKind));
  if (result.kind == downloads::queue::EnqueueResult::Kind::target_in_use)
    co_return std::unexpected(BackendError::internal(std::string(kTargetInUse)));
  log::info(kLogTarget, "gguf enqueued", {{"count", 1}});
  co_return id;
}

// ---- Vision projectors -----------------------------------------------------------------------------------

std::uint32_t precision_rank(std::string_view name) {
  const std::string lowered = filename::ascii_lower(name);
  const auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  if (has("f32")) return 0;
  if (has("f16") && !has("bf16")) return 1;
  if (has("bf16")) return 2;
  if (has("q4") || has("q5") || has("q6") || has("q8")) return kQuantisedRank;
  return 10;
}

std::optional<MmprojCandidate> choose_mmproj(const std::vector<MmprojCandidate>& siblings) {
  struct Keyed {
    std::uint32_t rank;
    std::string lowered;
    const MmprojCandidate* candidate;
  };
  std::vector<Keyed> keyed;
  for (const auto& s : siblings)
    if (is_mmproj_candidate(s.name)) keyed.push_back({precision_rank(s.name), filename::ascii_lower(s.name), &s});
  if (keyed.empty()) return std::nullopt;
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.lowered < b.lowered;
  });
  // The lowest rank wins; a quantised projector only when there is nothing else.
  const auto best = std::find_if(keyed.begin(), keyed.end(), [](const Keyed& k) { return k.rank < kQuantisedRank; });
  return *(best != keyed.end() ? best : keyed.begin())->candidate;
}

std::string paired_mmproj_name(std::string_view model_file_name, std::string_view hub_name) {
  if (model_file_name.empty()) return std::string(hub_name);
  const std::string base = scan::base_name(stem_of(model_file_name));
  if (base.empty()) return std::string(hub_name);
  if (base.size() >= 4 && filename::ascii_lower(hub_name).find(filename::ascii_lower(base)) != std::string::npos)
    return std::string(hub_name);

  std::string_view rest = stem_of(hub_name);
  if (filename::ascii_lower(rest.substr(0, 6)) == "mmproj") rest.remove_prefix(6);
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  std::string name = "mmproj-";
  name.append(base);
  if (!rest.empty()) {
    name.push_back('-');
    name.append(rest);
  }
  name.append(".gguf");
  return name;
}

asio::awaitable<std::variant<NoProjector, MmprojLookup>> lookup_mmproj(std::string model_ref, HubContext context) {
  const auto ref = hf_ref::parse_hf_ref(model_ref);
  if (!ref) co_return NoProjector{};
  auto client = downloads::helpers::shared_download_client(context.download);
  if (!client) co_return NoProjector{};

  runtime::http::Options options = client->options;
  options.connect_timeout = context.lookup_connect_timeout;
  options.total_timeout = context.lookup_total_timeout;
  options.low_speed_time = std::chrono::seconds{0};
  options.allow_loopback_http = context.hub.allow_loopback_http;
  const std::string url = context.hub.hub_web_base + "/api/models/" + ref->repo + "?blobs=true";
  const auto answer = co_await runtime::blocking([&] { return fetch_repo_info(options, url); });

  using Kind = LookupAnswer::Kind;
  switch (answer.kind) {
    case Kind::transport:
      log::info(kLogTarget, "HF API model lookup error; skipping mmproj fetch",
                {{"repo", ref->repo}, {"error", answer.error}});
      co_return NoProjector{};
    case Kind::status:
      log::info(kLogTarget, "HF API model lookup failed; skipping mmproj fetch",
                {{"repo", ref->repo}, {"status", answer.status}});
      co_return NoProjector{};
    case Kind::too_large:
      log::info(kLogTarget, "HF API model JSON parse failed; skipping mmproj fetch",
                {{"repo", ref->repo}, {"error", answer.error}});
      co_return NoProjector{};
    case Kind::body: break;
  }
  auto info = storage::json::from_text<hf::HfRepoInfo>(answer.body);
  if (!info) {
    log::info(kLogTarget, "HF API model JSON parse failed; skipping mmproj fetch",
              {{"repo", ref->repo}, {"error", info.error().message}});
    co_return NoProjector{};
  }
  std::vector<MmprojCandidate> siblings;
  siblings.reserve(info->siblings.size());
  for (auto& s : info->siblings) siblings.push_back({std::move(s.rfilename), s.size});
  auto chosen = choose_mmproj(siblings);
  if (!chosen) {
    log::info(kLogTarget, "no mmproj sibling found in HF repo", {{"repo", ref->repo}});
    co_return NoProjector{};
  }
  co_return MmprojLookup{ref->repo, std::move(*chosen)};
}

asio::awaitable<MmprojFetchOutcome> fetch_mmproj(std::string model_ref, MmprojLookup found, MmprojStarted started,
                                                 MmprojProgress progress, HubContext context) {
  if (started) started();
  std::string mmproj_ref = found.repo + ":" + found.candidate.name;
  log::info(kLogTarget, "mmproj sibling discovered in HF repo; downloading",
            {{"repo", found.repo}, {"candidate", found.candidate.name}});
  auto path = co_await download_mmproj_with_progress(std::move(mmproj_ref), std::move(progress), std::move(context),
                                                     std::move(model_ref), found.candidate.size);
  if (!path) {
    log::warn(kLogTarget, "mmproj download failed (soft failure — main GGUF stays installed)",
              {{"error", path.error().text()}});
    co_return Failed{};
  }
  co_return Fetched{std::move(*path)};
}

asio::awaitable<MmprojFetchOutcome> probe_and_download_mmproj_for_repo_with_progress(std::string model_ref,
                                                                                    MmprojStarted started,
                                                                                    MmprojProgress progress,
                                                                                    HubContext context) {
  auto found = co_await lookup_mmproj(model_ref, context);
  auto* lookup = std::get_if<MmprojLookup>(&found);
  if (lookup == nullptr) co_return NoProjector{};
  co_return co_await fetch_mmproj(std::move(model_ref), std::move(*lookup), std::move(started), std::move(progress),
                                  std::move(context));
}

asio::awaitable<std::expected<fs::path, BackendError>> download_mmproj_with_progress(
    std::string mmproj_ref, MmprojProgress progress, HubContext context, std::optional<std::string> model_ref,
    std::optional<std::uint64_t> expected_size) {
  const auto report = [&progress](std::uint64_t downloaded, std::uint64_t total) {
    if (progress) progress(downloaded, total);
  };
  const auto ref = hf_ref::parse_hf_ref(mmproj_ref);
  if (!ref) co_return std::unexpected(BackendError::internal("invalid mmproj reference"));

  struct Place {
    std::optional<fs::path> target;
    std::optional<Reuse> reuse;
  };
  const Place place = co_await runtime::blocking([&] {
    Place p;
    p.target = hf_ref::target_path_for_ref(mmproj_ref, context.download_dir);
    if (!p.target) return p;
    if (model_ref) {
      if (const auto model = hf_ref::parse_hf_ref(*model_ref)) {
        const std::string model_name = fs::path(model->file).filename().native();
        p.target = p.target->parent_path() / paired_mmproj_name(model_name, p.target->filename().native());
      }
    }
    p.reuse = find_reusable(*p.target, context.model_dirs, expected_size);
    return p;
  });
  if (!place.target) co_return std::unexpected(BackendError::internal("invalid mmproj reference"));
  const fs::path& target = *place.target;

  if (place.reuse) {
    report(place.reuse->size, place.reuse->size);
    if (place.reuse->cross_dir)
      log::info(kLogTarget, "mmproj cross-dir cache hit; skipping download",
                {{"leaf", filename::lossy_utf8(place.reuse->path.filename().native())}});
    co_return place.reuse->path;
  }

  // The size the hub's listing gave is what the file must have when the hub names no digest.
  const GgufHfJob job(sidecar::sanitize_stem(mmproj_ref),
                      hf::hub_file_url(context.hub.hub_web_base, ref->repo, ref->file), target,
                      context.download, std::nullopt, expected_size);
  auto on_event = [&report](JobEvent event) {
    if (const auto* p = std::get_if<downloads::types::event::Progress>(&event)) report(p->downloaded, p->total);
  };
  auto outcome = co_await downloads::orchestrator::run_job_with_context(job, 0, nullptr, on_event);
  if (!outcome) co_return std::unexpected(BackendError::internal(outcome.error().display()));
  const std::uint64_t size = co_await runtime::blocking([&] { return size_or_zero(target); });
  log::info(kLogTarget, "mmproj downloaded", {{"size", size}});
  co_return target;
}

asio::awaitable<std::expected<fs::path, BackendError>> download_mmproj(std::string mmproj_ref, HubContext context,
                                                                       std::optional<std::string> model_ref,
                                                                       std::optional<std::uint64_t> expected_size) {
  co_return co_await download_mmproj_with_progress(std::move(mmproj_ref), MmprojProgress{}, std::move(context),
                                                   std::move(model_ref), expected_size);
}

// ---- Install record --------------------------------------------------------------------------------------

void record_install_metadata(std::string_view model_ref, const std::filesystem::path& model_path,
                             const std::optional<std::filesystem::path>& mmproj_path) {
  auto record = install_record(model_ref, size_or_zero(model_path));
  if (!record) return;

  // A template made for the file this one replaces may not fit it.
  std::error_code ec;
  std::filesystem::remove(tool_patch::tool_template_path_for(model_path), ec);

  record->mmproj_path = mmproj_path;
  record->vision_embedded =
      !mmproj_path && metadata::gguf_sniff::detect_embedded_vision(model_path).value_or(false);
  (void)sidecar::write_sidecar(model_path, *record);
}

void record_install_before_rename(std::string_view model_ref, const std::filesystem::path& model_path,
                                  const std::filesystem::path& part_path) {
  auto record = install_record(model_ref, size_or_zero(part_path));
  if (!record) return;
  std::error_code ec;
  std::filesystem::remove(tool_patch::tool_template_path_for(model_path), ec);
  record->vision_embedded = metadata::gguf_sniff::detect_embedded_vision(part_path).value_or(false);
  (void)sidecar::write_sidecar(model_path, *record);
}

bool adopt_installed_file(std::string_view model_ref, const std::filesystem::path& model_path,
                          std::optional<std::uint64_t> expected_size, const std::optional<std::string>& sha256) {
  if (!hf_ref::parse_hf_ref(model_ref)) return false;
  const auto size = regular_file_size(model_path);
  if (!size || (expected_size && *expected_size != *size)) return false;
  const auto file = sidecar::load_sidecar(model_path);
  // Written from the checked file just before its rename.
  if (file.record) return file.record->id == sidecar::sanitize_stem(model_ref) && file.record->size_bytes == *size;
  if (file.status == sidecar::SidecarStatus::unreadable || !expected_size) return false;
  if (sha256) {
    const auto digest = file_sha256(model_path);
    if (!digest || *digest != *sha256) return false;
  }
  record_install_metadata(model_ref, model_path, std::nullopt);
  return true;
}

}  // namespace quorva::llm::server::download
