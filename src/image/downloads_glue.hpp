#pragma once
// Image models and LoRAs through the download engine: the two jobs (a hub file, a catalog file), built from
// a hub reference or a catalog request, run either on the window's queue or directly, with the progress
// adapters of the direct runs. When a file is in place each job records its catalog metadata beside it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>

#include "civitai/sidecar.hpp"
#include "config/settings.hpp"
#include "downloads/endpoints.hpp"
#include "downloads/job.hpp"
#include "downloads/queue.hpp"
#include "downloads/types.hpp"
#include "image/context.hpp"
#include "image/image_backend_error.hpp"
#include "image/sidecar.hpp"
#include "llm/endpoints.hpp"
#include "runtime/app_handle.hpp"

namespace quorva::image::downloads_glue {

inline constexpr std::string_view kLogTarget = "quorva_desktop_lib::image::downloads_glue";

// What an image download needs of its caller: the live settings (download folders, catalog switch), the
// hub's origin, the engine's rules and the catalog's places for the lookups at the end.
struct Context {
  config::DesktopSettings settings;
  llm::Endpoints hub;
  downloads::Endpoints downloads;
  civitai::Endpoints civitai;
  // The image side's places (the catalog's download origins, the Flux repositories) and install locks.
  std::shared_ptr<ImageContext> image;

  sidecar::CatalogLookup lookup() const { return {settings.civitai_api_enabled, civitai}; }
};

struct CivitaiDownloadSpec {
  std::string file_name;
  std::string download_url;
  std::uint64_t version_id = 0;
  std::uint64_t model_id = 0;  // 0: the catalog named no model
  std::optional<std::string> base_model;
  std::optional<std::string> model_name;
  std::optional<civitai::sidecar::CivitaiRecommended> recommended;
  bool is_lora = false;
  // The file's SHA-256 (64 lower-case hex digits) and its size as the catalog states them (0: not stated),
  // which the downloaded file must match before it is installed.
  std::optional<std::string> sha256;
  std::uint64_t size_bytes = 0;
  // The catalog's number of the file; with it a queued run is kept in the state file across an exit.
  std::uint64_t file_id = 0;
  // Without a SHA-256: the file's CRC-32 as the catalog states it (8 lower-case hex digits), which the file
  // must match instead. With neither, the file is installed on its size and its sidecar says so.
  std::optional<std::string> crc32;
};

// A job built back from a state-file entry is held to the id and target the entry names (`to_entry`: a
// restore resumes only that file), or is the one its builder makes of the entry's other facts
// (`to_builder`: a lost entry's part file is looked for where its install put it, never where a damaged
// target says).
enum class Held : bool { to_entry, to_builder };

// A catalog file's reference in the state file: "civitai:model:<version>:<file>" ("lora" for a LoRA).
std::string catalog_ref(std::uint64_t version_id, std::uint64_t file_id, bool is_lora);
struct CatalogRef {
  std::uint64_t version_id = 0;
  std::uint64_t file_id = 0;
  bool is_lora = false;
  friend bool operator==(const CatalogRef&, const CatalogRef&) = default;
};
std::optional<CatalogRef> parse_catalog_ref(std::string_view text);

// A row's name: "model name · file name" (the file's name alone when the catalog named no model).
std::string catalog_row_name(const std::optional<std::string>& model_name, std::string_view file_name);

// The catalog states a file's size as a fraction of KiB: a download may differ from it by this much.
inline constexpr std::uint64_t kCatalogSizeSlack = 1024;

inline downloads::job::Asset asset_of(bool is_lora) {
  return is_lora ? downloads::job::Asset::lora : downloads::job::Asset::image_model;
}

class ImageHfJob final : public downloads::job::DownloadJob {
 public:
  ImageHfJob(std::string id, std::string url, std::filesystem::path target, bool is_lora, Context context);
  std::string_view id() const override { return id_; }
  std::string_view url() const override { return url_; }
  const std::filesystem::path& target_path() const override { return target_; }
  std::string_view part_extension() const override { return "download"; }
  std::expected<downloads::helpers::DownloadClient, downloads::types::DownloadError> build_client() const override;
  downloads::job::Origin origin() const override { return {downloads::job::Source::hub, asset_of(is_lora_)}; }
  // Checked against the digest (else the size) the hub names on its redirect to storage.
  downloads::job::JobConfig config() const override;
  // A 403 from the storage the hub's resolve redirected to is an expired link (resolved again).
  std::optional<downloads::types::DownloadError> judge_answer(const runtime::http::Head& head) const override;
  // Starts the catalog lookup (then, for a LoRA, the LoRA lookup) as a detached task and succeeds.
  boost::asio::awaitable<std::expected<void, downloads::types::DownloadError>> finalize(
      std::filesystem::path target_path) const override;
  bool is_lora() const { return is_lora_; }

 private:
  std::string id_;
  std::string url_;
  std::filesystem::path target_;
  bool is_lora_;
  Context context_;
};

class CivitaiJob final : public downloads::job::DownloadJob {
 public:
  CivitaiJob(std::string id, std::string url, std::filesystem::path target,
             std::optional<sidecar::CivitaiSidecar> sidecar, bool is_lora, Context context,
             std::optional<std::string> sha256 = std::nullopt, std::uint64_t size_bytes = 0,
             std::optional<std::string> crc32 = std::nullopt);
  std::string_view id() const override { return id_; }
  std::string_view url() const override { return url_; }
  const std::filesystem::path& target_path() const override { return target_; }
  std::string_view part_extension() const override { return "download"; }
  std::expected<downloads::helpers::DownloadClient, downloads::types::DownloadError> build_client() const override;
  downloads::job::Origin origin() const override { return {downloads::job::Source::catalog, asset_of(is_lora_)}; }
  // Checked against the catalog's digest of the file (its SHA-256, else its CRC-32), else its stated size.
  downloads::job::JobConfig config() const override;
  std::optional<std::string> expected_sha256() const override { return sha256_; }
  std::optional<std::string> expected_crc32() const override { return sha256_ ? std::nullopt : crc32_; }
  std::optional<downloads::job::ExpectedSize> expected_size() const override;
  // Writes the sidecar beside the target before the checked file is renamed into place, so a file in place
  // always has its record (a kill in between leaves a record without a file, which nothing lists).
  boost::asio::awaitable<std::expected<void, downloads::types::DownloadError>> verify(
      std::filesystem::path part_path) const override;
  // Logs a file installed without a digest check; for a LoRA starts the LoRA lookup as a detached task;
  // always succeeds.
  boost::asio::awaitable<std::expected<void, downloads::types::DownloadError>> finalize(
      std::filesystem::path target_path) const override;
  // The catalog's refusals by their cause: its sign-in page, its own 401 or a 401 from the storage link it
  // redirected to (a signed-in account is needed), its own 403 (early access), a 403 from that storage link
  // (the link expired; a new request to the catalog's address hands out a fresh one: asked once at once,
  // then the row pauses).
  std::optional<downloads::types::DownloadError> judge_answer(const runtime::http::Head& head) const override;
  const std::optional<sidecar::CivitaiSidecar>& sidecar() const { return sidecar_; }
  bool is_lora() const { return is_lora_; }

 private:
  std::string id_;
  std::string url_;
  std::filesystem::path target_;
  std::optional<sidecar::CivitaiSidecar> sidecar_;
  bool is_lora_;
  Context context_;
  std::optional<std::string> sha256_;
  std::uint64_t size_bytes_ = 0;
  std::optional<std::string> crc32_;
};

// The queue's id of a catalog file's job ("civitai-<version>-<stem>"), which also names the installed file;
// none when the file name is refused. The window's events name the install by the catalog's numbers and
// carry this id as "queue_id".
std::string civitai_job_id(std::uint64_t version_id, std::string_view sanitized_file_name);
std::optional<std::string> civitai_job_id(const CivitaiDownloadSpec& spec);

// Failures are invalid_input.
std::expected<std::shared_ptr<ImageHfJob>, ImageBackendError> build_hf_job(const Context& context,
                                                                           std::string_view reference, bool is_lora);
std::expected<std::shared_ptr<CivitaiJob>, ImageBackendError> build_civitai_job(const Context& context,
                                                                               const CivitaiDownloadSpec& spec);

// Whether the job's file is in place as its install would leave it: the file, its sidecar naming the same
// version, and the size the catalog states (within kCatalogSizeSlack; any size when it states none). Blocking.
bool catalog_file_installed(const CivitaiJob& job, std::uint64_t size_bytes);

// The state-file entry's facts of a queued catalog install (PersistInfo::facts), and the job a restore builds
// back from an entry of kind "civitai": its reference, file name, address and sidecar as the install had them,
// its folder from the current settings; none when anything does not hold (held to the entry, the id and
// target must be the ones it names).
downloads::queue::PersistInfo catalog_persist_info(const CivitaiJob& job, const CivitaiDownloadSpec& spec);
std::expected<std::shared_ptr<CivitaiJob>, ImageBackendError> job_from_entry(
    const Context& context, const downloads::persistence::PausedEntry& entry, Held held = Held::to_entry);

// A hub image file's reference in the state file: "hub:model:<repository>:<path>" ("lora" for a LoRA), and
// back: the hub reference and whether it is a LoRA.
std::string hub_image_ref(std::string_view reference, bool is_lora);
struct HubImageRef {
  std::string reference;
  bool is_lora = false;
};
std::optional<HubImageRef> parse_hub_image_ref(std::string_view text);

// The state-file entry's facts of a queued hub image install, and the job a restore builds back from an
// entry of kind "hub_image" under the current folders and hub; none when anything does not hold (the
// reference must be one an install accepts, and, held to the entry, the id and target the ones it names).
downloads::queue::PersistInfo hub_persist_info(const ImageHfJob& job, std::string_view reference);
std::expected<std::shared_ptr<ImageHfJob>, ImageBackendError> hub_job_from_entry(
    const Context& context, const downloads::persistence::PausedEntry& entry, Held held = Held::to_entry);

// Queued runs: the job id. A live job of that id for the same address is joined (its callback keeps the
// events); one for another address, or another live job writing the same file, is refused. `follower`
// follows the row that fetches the file (queue::enqueue).
boost::asio::awaitable<std::expected<std::string, ImageBackendError>> enqueue_hf_asset(
    downloads::queue::QueueHandle queue, Context context, std::string reference, bool is_lora,
    downloads::types::JobEventCallback on_event, downloads::types::JobEventCallback follower = nullptr);
boost::asio::awaitable<std::expected<std::string, ImageBackendError>> enqueue_civitai_asset(
    downloads::queue::QueueHandle queue, Context context, CivitaiDownloadSpec spec,
    downloads::types::JobEventCallback on_event, downloads::types::JobEventCallback follower = nullptr);

// Direct runs: the installed asset's id, a building error (or io when a queued job holds the target), or the
// engine's own error. Runs of the same target wait for each other. A hub run stopped through `stop` before
// its file is in place ends as cancelled (the part file stays for a resume).
using DirectError = std::variant<ImageBackendError, downloads::types::DownloadError>;
boost::asio::awaitable<std::expected<std::string, DirectError>> download_hf_asset(
    Context context, std::string reference, bool is_lora, downloads::types::JobEventCallback on_progress,
    std::optional<downloads::queue::QueueHandle> queue = std::nullopt, std::stop_token stop = {});
boost::asio::awaitable<std::expected<std::string, DirectError>> download_civitai_asset(
    Context context, CivitaiDownloadSpec spec, downloads::types::JobEventCallback on_progress);

// Progress adapter of the direct runs (restart reports are not passed on); the phones' adapter is
// network::bridge::handlers::image_assets::bridge_progress.

// (downloaded, total), with `fallback_total` (the file's expected size) while the engine knows no total.
downloads::types::JobEventCallback companion_progress(std::function<void(std::uint64_t, std::uint64_t)> on_progress,
                                                     std::uint64_t fallback_total);


}  // namespace quorva::image::downloads_glue
