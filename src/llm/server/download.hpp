#pragma once
// Hub model installs: the download job of one hub GGUF file and its row of the download queue, the vision
// projector of a hub repository (found, named after its model, fetched or reused), and the first sidecar of a
// freshly downloaded model.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "downloads/endpoints.hpp"
#include "downloads/job.hpp"
#include "downloads/queue.hpp"
#include "downloads/types.hpp"
#include "llm/backend_error.hpp"
#include "llm/endpoints.hpp"

namespace quorva::llm::server::download {

inline constexpr std::string_view kLogTarget = "quorva_desktop_lib::llm::server::download";
inline constexpr std::string_view kPartExtension = "gguf.part";
// The kind the queue keeps with a model download for its record of paused downloads.
inline constexpr std::string_view kQueueKind = "gguf";
// The hub's repository answer is small; anything larger is not one.
inline constexpr std::uint64_t kLookupBodyCap = 4ULL << 20;

// Where hub files come from and where they go, taken by the caller for one call: the hub origin, the rules
// of the shared download client, the projector lookup's limits, and the live settings' folders as stored.
struct HubContext {
  // hub_web_base: file addresses and the repository lookup; allow_loopback_http: the lookup's rule.
  llm::Endpoints hub;
  downloads::Endpoints download;
  // The projector lookup runs while a model install waits (and may hold the projector lock), so it is
  // bounded unlike a download.
  std::chrono::milliseconds lookup_connect_timeout{8'000};
  std::chrono::milliseconds lookup_total_timeout{30'000};
  // "download_paths.llm"; empty: the default models directory.
  std::filesystem::path download_dir;
  // "model_dirs" exactly as stored (no default when empty): where an existing projector may be reused from.
  std::vector<std::filesystem::path> model_dirs;

  // The settings' folders; the download client allows loopback http exactly when `hub` does.
  static HubContext of(const config::DesktopSettings& settings, llm::Endpoints hub = {});
};

// ---- The download job ------------------------------------------------------------------------------------

// One hub GGUF file: fetched into the target with its extension replaced by "gguf.part", through the shared
// download client, announcing its starting offset first; no free-space check. Checked before it is
// installed: against the digest given (the hub's file list), else the one the hub names on its redirect to
// storage; without either, against the size given, else the one the redirect names.
class GgufHfJob final : public downloads::job::DownloadJob {
 public:
  GgufHfJob(std::string id, std::string url, std::filesystem::path target_path,
            downloads::Endpoints client = {}, std::optional<std::string> sha256 = std::nullopt,
            std::optional<std::uint64_t> size = std::nullopt);

  std::string_view id() const override { return id_; }
  std::string_view url() const override { return url_; }
  const std::filesystem::path& target_path() const override { return target_path_; }
  std::string_view part_extension() const override { return kPartExtension; }
  std::expected<downloads::helpers::DownloadClient, downloads::types::DownloadError> build_client() const override;
  downloads::job::Origin origin() const override {
    return {downloads::job::Source::hub, downloads::job::Asset::language_model};
  }
  downloads::job::JobConfig config() const override;
  std::optional<std::string> expected_sha256() const override { return sha256_; }
  std::optional<downloads::job::ExpectedSize> expected_size() const override;
  // A 403 from the storage the hub's resolve redirected to is an expired link (resolved again).
  std::optional<downloads::types::DownloadError> judge_answer(const runtime::http::Head& head) const override;
  // An install's file, checked whole: its sidecar (without a projector yet) is written before the rename, so
  // a model in place always says which install it is, whenever the program stops.
  boost::asio::awaitable<std::expected<void, downloads::types::DownloadError>> verify(
      std::filesystem::path part_path) const override;

  // The model reference whose install this file is (a projector's job has none and writes no sidecar).
  void record_as(std::string model_ref) { model_ref_ = std::move(model_ref); }

 private:
  std::string id_;
  std::string url_;
  std::filesystem::path target_path_;
  downloads::Endpoints client_;
  std::optional<std::string> sha256_;
  std::optional<std::uint64_t> size_;
  std::optional<std::string> model_ref_;
};

// A SHA-256 as the hub's file list or a caller gives it: 64 hex digits, lower-cased; none otherwise.
std::optional<std::string> normalized_sha256(std::string_view text);

// The install id of a model reference: the whole text with every character outside ASCII letters, digits,
// "-", "." and "_" as "-" ("owner/repo:file.gguf" gives "owner-repo-file.gguf").
std::string install_id_for(std::string_view model_ref);

// The job of a model reference under `id`: the file's hub address (each segment percent-encoded) and its
// target in the language-model download folder. The one builder of the window's install, the phones'
// install and the start-up restore. Internal "invalid model reference" when the reference does not parse
// or names no file. `sha256`: the file's digest when the caller knows it.
std::expected<GgufHfJob, BackendError> build_gguf_job(std::string_view model_ref, std::string id,
                                                      const HubContext& context,
                                                      std::optional<std::string> sha256 = std::nullopt);

// The detail of the internal error with which the enqueue refuses a target another live entry writes.
inline constexpr std::string_view kTargetInUse = "download target in use";

// Queues the model's download under install_id_for(model_ref) and returns that id; a reference already
// queued keeps its one entry and gets the same id. Another live entry writing the same file: internal
// kTargetInUse. Its events reach `on_event`. `sha256`: the file's digest when the caller knows it.
boost::asio::awaitable<std::expected<std::string, BackendError>> enqueue_gguf_download(
    downloads::queue::QueueHandle queue, std::string model_ref, downloads::types::JobEventCallback on_event,
    HubContext context, std::optional<std::string> sha256 = std::nullopt);

// ---- Vision projectors -----------------------------------------------------------------------------------

// Lower is better: "f32" 0, "f16" (not "bf16") 1, "bf16" 2, a quantised "q4".."q8" 999, else 10; tested in
// that order on the ASCII-lower-cased name.
std::uint32_t precision_rank(std::string_view name);

// The projector of a repository answer: top-level names starting with "mmproj" and ending with ".gguf"
// (letter case ignored), best precision first, then the lower-cased name; equal keys keep the hub's order.
struct MmprojCandidate {
  std::string name;                   // as the hub gives it
  std::optional<std::uint64_t> size;  // the hub's "size", when it sent one
  friend bool operator==(const MmprojCandidate&, const MmprojCandidate&) = default;
};
std::optional<MmprojCandidate> choose_mmproj(const std::vector<MmprojCandidate>& siblings);

// The file name a hub projector is saved under for a model: the hub name when it already pairs with the
// model by name (the model's base name of at least 4 bytes inside it, letter case ignored); otherwise
// "mmproj-" + the model's base name + "-" + the hub name's stem without its leading "mmproj" and
// separators (left out with its "-" when empty) + ".gguf". Without a model file name, or when the model's
// base name is empty, the hub name.
std::string paired_mmproj_name(std::string_view model_file_name, std::string_view hub_name);

struct NoProjector {
  friend bool operator==(const NoProjector&, const NoProjector&) = default;
};

// The hub's repository answer for the model reference (its sizes asked for), and the projector chosen from
// it. NoProjector, with its log line, when the reference does not parse, the client cannot be built, the
// request fails or passes its limits, the answer does not read, or there is no candidate.
struct MmprojLookup {
  std::string repo;
  MmprojCandidate candidate;
};
boost::asio::awaitable<std::variant<NoProjector, MmprojLookup>> lookup_mmproj(std::string model_ref,
                                                                              HubContext context);

struct Fetched {
  std::filesystem::path path;
  friend bool operator==(const Fetched&, const Fetched&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
// Fetched: on disk at the path (downloaded now, present at the target, or in another model directory).
using MmprojFetchOutcome = std::variant<Fetched, NoProjector, Failed>;

using MmprojStarted = std::function<void()>;
using MmprojProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// The fetch step after a lookup: calls `started`, logs the discovery and fetches the candidate under its
// name paired with the model. Fetched, or Failed with its warning.
boost::asio::awaitable<MmprojFetchOutcome> fetch_mmproj(std::string model_ref, MmprojLookup found,
                                                        MmprojStarted started, MmprojProgress progress,
                                                        HubContext context);

// lookup_mmproj, then fetch_mmproj when it found one.
boost::asio::awaitable<MmprojFetchOutcome> probe_and_download_mmproj_for_repo_with_progress(
    std::string model_ref, MmprojStarted started, MmprojProgress progress, HubContext context);

// Fetches the projector "owner/name:file.gguf" into the language-model download folder, under its name
// paired with `model_ref` when one is given. A file already at the target, or of that name in another model
// directory, is reused only when its size equals `expected_size`; otherwise it is downloaded and replaced.
// Progress starts with (0, 0) for a download and is (size, size) for a reuse. Internal "invalid mmproj
// reference", or the download error's text.
boost::asio::awaitable<std::expected<std::filesystem::path, BackendError>> download_mmproj_with_progress(
    std::string mmproj_ref, MmprojProgress progress, HubContext context,
    std::optional<std::string> model_ref = std::nullopt, std::optional<std::uint64_t> expected_size = std::nullopt);

// download_mmproj_with_progress without progress reports.
boost::asio::awaitable<std::expected<std::filesystem::path, BackendError>> download_mmproj(
    std::string mmproj_ref, HubContext context, std::optional<std::string> model_ref = std::nullopt,
    std::optional<std::uint64_t> expected_size = std::nullopt);

// ---- Install record --------------------------------------------------------------------------------------

// Writes a fresh sidecar for an installed model: the sanitised reference as id, the repository, the file's
// size, the projector given (or, without one, whether the file embeds a vision tower). Removes the model's
// old tool template. A reference that does not parse changes nothing. Blocking file work; failures are
// logged by the sidecar module, not returned.
void record_install_metadata(std::string_view model_ref, const std::filesystem::path& model_path,
                             const std::optional<std::filesystem::path>& mmproj_path);

// The first sidecar of an install, written from the checked part file before it is renamed to the model
// path: the same record as above without a projector, size and vision tower read from the part file.
void record_install_before_rename(std::string_view model_ref, const std::filesystem::path& model_path,
                                  const std::filesystem::path& part_path);

// Whether the file at `model_path` is the installed file of `model_ref`, left in place by a stop between its
// rename and the end of its install: its sidecar names the install with the file's size, or, without a
// sidecar, the size is `expected_size` and the SHA-256 (when one is given) matches; the missing sidecar is
// then written. Without a sidecar and a known size nothing counts as installed. Blocking; may read the
// whole file once.
bool adopt_installed_file(std::string_view model_ref, const std::filesystem::path& model_path,
                          std::optional<std::uint64_t> expected_size, const std::optional<std::string>& sha256);

}  // namespace quorva::llm::server::download
