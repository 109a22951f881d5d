#pragma once
// The contract of one download: what to fetch, where it goes, and the steps the job runner
// (downloads/orchestrator.hpp) drives it through. A concrete job gives its identity, URL, paths and client;
// everything else has a default. A job is immutable and shared between threads: every operation only reads.
//
// Stopping: the runner passes its stop token to fetch_bytes. A stop while the body streams writes out what
// arrived, cuts the part file to it, syncs it and ends the fetch as stopped with that byte count; the part
// file is kept for a later resume. A failure once the part file is open does the same before it returns the
// error, so a transient failure can resume from the synced count it reported (SyncPolicy::on_synced).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "downloads/helpers.hpp"
#include "downloads/types.hpp"
#include "runtime/http/head.hpp"

namespace quorva::downloads {
class DigestPipe;
}

namespace quorva::downloads::job {

// An empty chunk with this total: the server ignored the resume request and the file starts again from byte
// 0; everything counted or hashed so far is void. Sent at most once per fetch, before the first chunk.
inline constexpr std::uint64_t kRestartTotal = std::numeric_limits<std::uint64_t>::max();

// Each received chunk (already handed to the part file's writer) and the complete file's size (0: unknown).
// Called on the transfer thread, never concurrently with itself.
using ProgressSink = std::function<void(std::span<const std::uint8_t> chunk, std::uint64_t total)>;

inline bool is_restart_signal(std::span<const std::uint8_t> chunk, std::uint64_t total) {
  return chunk.empty() && total == kRestartTotal;
}

struct JobConfig {
  std::string_view download_label = "downloading";
  std::string_view verify_label = "verifying";
  // One progress event with the resume offset before the fetch starts.
  bool emit_initial_progress = false;
  // Hash the file as it arrives and compare it with expected_sha256 (which must then give a digest).
  bool hash_while_streaming = false;
  // Check the finished file against what is known of it, before it is installed: its SHA-256 when
  // expected_sha256 gives one (a resume hashes the bytes already in the part file first), else its CRC-32
  // when expected_crc32 gives one, else its size when expected_size gives one.
  bool check_when_known = false;
  // With check_when_known: the digest and size a hub names on its redirect to storage ("X-Linked-Etag",
  // "X-Linked-Size") stand in for those the job does not give.
  bool linked_facts = false;
};

// The size a finished file must have, give or take `slack` bytes (a catalog states sizes in rounded KiB).
struct ExpectedSize {
  std::uint64_t bytes = 0;
  std::uint64_t slack = 0;
  bool admits(std::uint64_t size) const {
    return size >= bytes ? size - bytes <= slack : bytes - size <= slack;
  }
  friend bool operator==(const ExpectedSize&, const ExpectedSize&) = default;
};

// What an answer's head told about the file besides the answer itself: the hub's linked digest (64
// lower-case hex digits) and size from the redirects followed.
struct LinkedFacts {
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};

// When the part file is made durable. The fetch syncs it at the end, at a stop and on a failure, and also each
// time `checkpoint_bytes` bytes or `checkpoint_interval` passed since the last sync (zero: never); syncs are
// otherwise left to the system, so the disk is not asked to flush per chunk.
struct SyncPolicy {
  std::uint64_t checkpoint_bytes = 0;
  std::chrono::milliseconds checkpoint_interval{0};
  // After each sync: the bytes the part file durably holds from its start. A checkpoint's sync runs on the
  // fetch's write-back thread while the transfer goes on, and is reported from there once it returned; the
  // end's, a stop's and a failure's come from the transfer thread after every earlier one. Never concurrent,
  // in increasing order.
  std::function<void(std::uint64_t synced)> on_synced;
  // Once the answer's head names the complete file's size, before the first chunk is written.
  std::function<void(std::uint64_t total)> on_total;
  // The complete file's size as an earlier run learnt it (0: unknown). A resume from exactly there has the
  // whole file made safe already: its body is not asked for again unless the answer must name its digest.
  std::uint64_t known_total = 0;
  // Once the whole file is in the part file and synced, before any check of it: awaited, so the caller can
  // record the whole as safe first.
  std::function<boost::asio::awaitable<void>(std::uint64_t whole)> on_whole;
};

// What the runner lends a fetch besides its sink; used on the transfer thread only.
struct FetchControl {
  SyncPolicy sync;
  // The digest of the file as written. A fetch that feeds it (every byte of the part file in order, restart()
  // at the restart signal) sets `digest_fed` before its first sink call, and the sink then leaves it alone.
  DigestPipe* digest = nullptr;
  bool digest_fed = false;
  // Filled by the fetch from the answer that it wrote from.
  LinkedFacts linked;
  // Set when the bytes from this count to the resume offset were kept from an earlier run and only a digest the
  // answer names can check them: an answer that names none is not appended to. The fetch asks again from
  // here (the part file cut back to it), telling `rewound` first.
  std::optional<std::uint64_t> unchecked_from;
  std::function<void(std::uint64_t from)> rewound;
};

// Where a job fetches from: the settings switch that holds it ("hf_api_enabled" for the hub,
// "civitai_api_enabled" for the catalog); `none` for places no switch governs.
enum class Source : std::uint8_t { none, hub, catalog };
// What a job's file is to the window: which events its row speaks in (a language model's, or an image
// model's or LoRA's).
enum class Asset : std::uint8_t { other, language_model, image_model, lora };
struct Origin {
  Source source = Source::none;
  Asset asset = Asset::other;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// How a fetch ended without failing: the part file holds `bytes` bytes, synced; `stopped` when the stop token
// ended it before the body did.
struct Fetched {
  std::uint64_t bytes = 0;
  bool stopped = false;
};

class DownloadJob {
 public:
  virtual ~DownloadJob() = default;

  virtual std::string_view id() const = 0;
  virtual std::string_view url() const = 0;
  virtual const std::filesystem::path& target_path() const = 0;
  // Replaces the target's extension to name the part file: "gguf.part", "download".
  virtual std::string_view part_extension() const = 0;
  virtual std::expected<helpers::DownloadClient, types::DownloadError> build_client() const = 0;
  // Where it fetches from and what it installs, read by the doors that gate, resume and report it: a
  // wrapper gives its inner job's. Default: no source, no asset.
  virtual Origin origin() const;

  // Default: the path-length check and the parent directory, no free-space check.
  virtual boost::asio::awaitable<std::expected<void, types::DownloadError>> pre_flight() const;
  // Default: none. Lower- or upper-case hex.
  virtual std::optional<std::string> expected_sha256() const;
  // Default: none. The file's CRC-32 as 8 hex digits, checked (with check_when_known) when no SHA-256 is
  // known for it: a catalog may publish only that.
  virtual std::optional<std::string> expected_crc32() const;
  // Default: none (the answer's own length is still held to).
  virtual std::optional<ExpectedSize> expected_size() const;
  virtual JobConfig config() const;
  // Default: the resumable fetch, on a thread of its own.
  virtual boost::asio::awaitable<std::expected<Fetched, types::DownloadError>> fetch_bytes(
      std::filesystem::path part_path, std::uint64_t resume_offset, ProgressSink& sink, std::stop_token stop,
      FetchControl& control) const;
  // The job's own reading of an answer's head (after the redirects followed), before the fetch's: an error
  // refuses the answer, its body unread and the part file untouched. Default: none (the status decides).
  virtual std::optional<types::DownloadError> judge_answer(const runtime::http::Head& head) const;
  // Default: nothing to check.
  virtual boost::asio::awaitable<std::expected<void, types::DownloadError>> verify(
      std::filesystem::path part_path) const;
  // Default: nothing to do.
  virtual boost::asio::awaitable<std::expected<void, types::DownloadError>> finalize(
      std::filesystem::path target_path) const;
};

// `job` with `sha256` as its expected digest and everything else its own, its origin included (a paused download restored with
// the digest its install was given).
std::shared_ptr<const DownloadJob> with_expected_sha256(std::shared_ptr<const DownloadJob> job,
                                                        std::string sha256);

// Whether the first bytes of a body are an HTML document ("<!doctype html" or "<html", any letter case,
// after a byte-order mark and white space): yes, no, or not yet known from so few bytes.
enum class WebPage : std::uint8_t { yes, no, undecided };
WebPage sniff_web_page(std::span<const std::uint8_t> first_bytes);
// Whether a Content-Type names an HTML document.
bool is_html_type(std::string_view content_type);

// The default fetch, blocking the calling thread: one GET of `job.url()` into `part_path`, from
// `resume_offset` when the server honours the range and the part file really reaches it. A resume answered
// with another part of the file is asked again once from byte 0 (the restart signal, the file rewritten);
// a second wrong answer fails as WrongRange. A web page is never a file: an answer whose Content-Type or
// first bytes are HTML is refused before a byte of it is written, as not available when the file was asked
// from its start, as a lost connection (a captive portal; the part file kept) when it answers a resume.
// Every failure carries its class (types::FailureClass) and is logged with it; no text of it holds a URL's
// query.
std::expected<Fetched, types::DownloadError> resumable_fetch(const DownloadJob& job,
                                                             const std::filesystem::path& part_path,
                                                             std::uint64_t resume_offset, ProgressSink& sink,
                                                             std::stop_token stop);
std::expected<Fetched, types::DownloadError> resumable_fetch(const DownloadJob& job,
                                                             const std::filesystem::path& part_path,
                                                             std::uint64_t resume_offset, ProgressSink& sink,
                                                             std::stop_token stop, FetchControl& control);

}  // namespace quorva::downloads::job
