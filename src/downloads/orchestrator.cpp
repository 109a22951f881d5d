#include "downloads/orchestrator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "diagnostics/log.hpp"
#include "downloads/digest_pipe.hpp"
#include "downloads/helpers.hpp"
#include "downloads/part_file.hpp"
#include "runtime/blocking.hpp"

namespace quorva::downloads::orchestrator {

namespace asio = boost::asio;
namespace log = diagnostics::log;
namespace fs = std::filesystem;
using types::DownloadError;
using types::JobState;
using types::RunOutcome;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::orchestrator";
using Result = std::expected<RunOutcome, DownloadError>;

// Part files that a run is writing in this process; a second run on the same one would interleave bytes.
class PartClaim {
 public:
  static std::optional<PartClaim> take(const fs::path& part) {
    std::lock_guard lock(mutex());
    if (!claimed().insert(part.native()).second) return std::nullopt;
    return PartClaim(part.native());
  }
  PartClaim(PartClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  PartClaim& operator=(PartClaim&&) = delete;
  ~PartClaim() {
    if (key_.empty()) return;
    std::lock_guard lock(mutex());
    claimed().erase(key_);
  }

 private:
  explicit PartClaim(std::string key) : key_(std::move(key)) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& claimed() {
    static std::set<std::string> s;
    return s;
  }
  std::string key_;
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Feeds the next `length` bytes of `fd` to `hash`; false when the file is shorter or unreadable.
bool hash_from(int fd, std::uint64_t length, DigestPipe& hash) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1 << 20]);
  std::uint64_t left = length;
  while (left > 0) {
    const ssize_t n = ::read(fd, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    hash.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Feeds the first `length` bytes of the program's own part file at `path` to `hash`; false when it is
// shorter, unreadable or not the program's.
bool hash_prefix(const fs::path& path, std::uint64_t length, DigestPipe& hash) {
  const auto opened = part_file::open_existing(path, O_RDONLY);
  return opened.own() && hash_from(opened.fd(), length, hash);
}

// Makes the first `size` bytes of the program's own part file at `path` durable; false when it is no longer
// the program's or not that long. Blocking.
bool sync_part(const fs::path& path, std::uint64_t size) {
  const auto opened = part_file::open_existing(path, O_RDONLY);
  return opened.own() && opened.size() >= size && ::fsync(opened.fd()) == 0;
}

// Removes the part file (or a link at its path), never anything else standing there.
asio::awaitable<void> remove_part(const fs::path& part) {
  co_await runtime::blocking([&] { (void)part_file::remove_own(part); });
}

// Something other than a file stands at the part file's path: the run stops with a sentence that names it,
// told as a failed write's hint so the window shows it, and nothing there is touched.
DownloadError not_a_file(const job::DownloadJob& job, const fs::path& part, const types::JobEventCallback& emit) {
  log::warn(kTarget, "something other than a file stands at the part file's path", {{"id", job.id()}, {"path", part}});
  emit(types::event::WriteFailureClassified{part_file::not_a_file_sentence(part), types::WriteFailureClass::Unknown});
  return part_file::not_a_file_error(part);
}

// The sink's state, lent to the fetch; used only on the transfer thread while the run waits for it.
struct Progress {
  const types::JobEventCallback& emit;
  const Clock& now;
  std::atomic<std::uint64_t>* counter;
  std::string_view stage;
  DigestPipe* hash;
  // The fetch feeds the digest itself, from its write buffers.
  const bool* hash_fed;

  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::chrono::steady_clock::time_point last_tick;  // set to the clock's now before the first chunk
  std::uint64_t bytes_at_last_tick = 0;
  double smoothed = 0.0;

  void store() {
    if (counter != nullptr) counter->store(downloaded, std::memory_order_relaxed);
  }

  void on_chunk(std::span<const std::uint8_t> chunk, std::uint64_t chunk_total) {
    if (job::is_restart_signal(chunk, chunk_total)) {
      downloaded = 0;
      total = 0;
      store();
      last_tick = now();
      bytes_at_last_tick = 0;
      smoothed = 0.0;
      if (hash != nullptr && !*hash_fed) hash->restart();
      emit(types::event::ResumedFromStart{});
      return;
    }
    if (hash != nullptr && !*hash_fed) hash->update(chunk);
    downloaded = downloaded > job::kRestartTotal - chunk.size() ? job::kRestartTotal : downloaded + chunk.size();
    total = chunk_total;
    store();
    const auto at = now();
    const auto elapsed = at - last_tick;
    if ((total == 0 || downloaded < total) && elapsed < kProgressInterval) return;

    std::optional<std::uint64_t> rate;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds > 0) {
      const double moved =
          downloaded > bytes_at_last_tick ? static_cast<double>(downloaded - bytes_at_last_tick) : 0.0;
      const double instant = moved / seconds;
      smoothed = smoothed <= 0.0 ? instant : instant * kRateWeight + smoothed * (1.0 - kRateWeight);
      const double clamped = smoothed < 0.0 ? 0.0 : smoothed;
      rate = clamped >= 18446744073709551615.0 ? job::kRestartTotal : static_cast<std::uint64_t>(clamped);
    }
    last_tick = at;
    bytes_at_last_tick = downloaded;
    emit(types::event::Progress{downloaded, total, stage, rate});
  }
};

}  // namespace

fs::path part_path_for(const fs::path& target, std::string_view extension) {
  fs::path part = target;
  if (target.has_extension()) {
    part.replace_extension(extension);
  } else {
    part += std::string_view(".");
    part += extension;
  }
  return part;
}

asio::awaitable<Result> run_job_with_context(const job::DownloadJob& job, std::uint64_t resume_offset,
                                             std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                             types::JobEventCallback on_event, std::stop_token stop, Clock clock,
                                             job::SyncPolicy sync) {
  const types::JobEventCallback emit = on_event ? std::move(on_event) : [](types::JobEvent) {};
  // A caller that hears synced counts resumes later: a transient failure keeps the part file for it.
  const auto on_synced = sync.on_synced;
  const auto on_whole = sync.on_whole;
  const std::uint64_t known_total = sync.known_total;
  const Clock now = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
  const auto state = [&](JobState s) { emit(types::event::State{s}); };
  const auto fail = [&](DownloadError e) -> Result {
    state(JobState::Failed);
    return std::unexpected(std::move(e));
  };

  state(JobState::Started);
  if (stop.stop_requested()) co_return RunOutcome::stopped(resume_offset);
  if (auto pre = co_await job.pre_flight(); !pre) {
    log::warn(kTarget, "pre-flight failed", {{"id", job.id()}, {"error", pre.error().display()}});
    co_return fail(pre.error());
  }
  state(JobState::Downloading);

  const fs::path target = job.target_path();
  const fs::path part = part_path_for(target, job.part_extension());
  auto claim = PartClaim::take(part);
  if (!claim) co_return fail(DownloadError::Io("another download is writing this file"));

  if (part.has_parent_path()) {
    const std::error_code ec = co_await runtime::blocking([&] {
      std::error_code e;
      fs::create_directories(part.parent_path(), e);
      return e;
    });
    if (ec) {
      log::warn(kTarget, "create_dir_all failed before download", {{"id", job.id()}, {"error", ec.message()}});
      co_return fail(DownloadError::DestinationUnavailable());
    }
  }

  // Only the program's own part file is resumed or trusted. A link at its path has just been removed (what it
  // named untouched): the download starts from 0. Anything else there stops it, left as it is.
  struct Seen {
    part_file::Found found;
    std::uint64_t size;
  };
  const Seen seen = co_await runtime::blocking([&] {
    const auto opened = part_file::inspect(part);
    return Seen{opened.found(), opened.size()};
  });
  if (seen.found == part_file::Found::not_a_file) co_return fail(not_a_file(job, part, emit));
  std::uint64_t offset = resume_offset;
  if (seen.found == part_file::Found::link_removed && offset > 0) {
    offset = 0;
    if (on_synced) on_synced(0);
  }
  const std::uint64_t on_disk = seen.found == part_file::Found::own ? seen.size : 0;

  const job::JobConfig config = job.config();
  std::optional<std::string> expected;
  std::optional<DigestPipe> hash;
  if (config.hash_while_streaming || config.check_when_known) expected = job.expected_sha256();
  // A digest-less hashing job would install unchecked bytes that are later executed.
  if (config.hash_while_streaming && !expected)
    co_return fail(DownloadError::VerificationFailed("no expected digest"));
  // Without a SHA-256 (known, or to be named by the answer) the CRC-32 a catalog publishes still tells a
  // corrupted file from the right one.
  std::optional<std::string> expected_crc;
  if (config.check_when_known && !expected && !config.linked_facts) expected_crc = job.expected_crc32();
  // The whole file's size as an earlier run learnt it, else as the job states it exactly.
  std::uint64_t whole_size = known_total;
  if (whole_size == 0)
    if (const auto size = job.expected_size(); size && size->slack == 0) whole_size = size->bytes;
  // A checked job hashes whenever a digest is known or may be named by the answer.
  const bool checked =
      config.hash_while_streaming || (config.check_when_known && (expected || config.linked_facts)) || expected_crc;
  // Bytes past the last checkpoint (a kill before the next one, a failure between two) are kept when a digest
  // checks the file at its end: the fetch goes on from where the part file ends, so a whole file costs an
  // empty answer, never its body again. Without a digest they are not trusted (a power loss can leave zeros
  // there) and the fetch cuts the part file back to the checkpoint, as it does one longer than the whole file.
  std::optional<std::uint64_t> adopted_from;
  if (checked && on_disk > offset && (whole_size == 0 || on_disk <= whole_size)) {
    log::info(kTarget, "resuming from the part file's end",
              {{"id", job.id()}, {"checkpoint", offset}, {"resume_from", on_disk}});
    // Made durable first, then counted as synced: the count a stop or a failure keeps from here is where the
    // next resume starts.
    const bool synced = co_await runtime::blocking([&] { return sync_part(part, on_disk); });
    if (synced) {
      adopted_from = offset;
      offset = on_disk;
      if (on_synced) on_synced(on_disk);
    }
  }
  // A resume hashes the bytes already on disk first, so no resume skips the comparison.
  if (checked) {
    hash.emplace(expected_crc && !expected ? DigestPipe::Kind::crc32 : DigestPipe::Kind::sha256);
    if (offset > 0) {
      // The bytes already on disk are part of the digest; if they cannot be read, start over. A part file
      // shorter than the offset is the fetch's to start over (it says so with its restart signal).
      enum class Prefix { hashed, short_file, unreadable };
      const Prefix prefix = co_await runtime::blocking([&] {
        if (hash_prefix(part, offset, *hash)) return Prefix::hashed;
        const auto now_seen = part_file::inspect(part);
        if (!now_seen.own() || now_seen.size() < offset) return Prefix::short_file;
        return Prefix::unreadable;
      });
      if (prefix != Prefix::hashed) hash->restart();
      if (prefix == Prefix::unreadable) {
        offset = 0;
        if (on_synced) on_synced(0);
      }
    }
  }

  if (config.emit_initial_progress) emit(types::event::Progress{offset, 0, config.download_label, std::nullopt});
  if (stop.stop_requested()) co_return RunOutcome::stopped(offset);

  job::FetchControl control;
  control.sync = std::move(sync);
  control.digest = hash ? &*hash : nullptr;
  Progress progress{emit, now, counter.get(), config.download_label, control.digest, &control.digest_fed};
  progress.downloaded = offset;
  progress.bytes_at_last_tick = offset;
  progress.last_tick = now();
  progress.store();
  // Kept bytes whose only check is a digest the answer may not name: an answer without one sends the fetch
  // back to the checkpoint, and the count goes back with it.
  if (adopted_from && config.check_when_known && config.linked_facts && !expected) {
    control.unchecked_from = adopted_from;
    control.rewound = [&progress, &on_synced](std::uint64_t from) {
      progress.downloaded = from;
      progress.bytes_at_last_tick = from;
      progress.store();
      if (on_synced) on_synced(from);
    };
  }
  job::ProgressSink sink = [&progress, &on_synced](std::span<const std::uint8_t> chunk, std::uint64_t total) {
    // The fetch truncates the part file right after this: nothing of it counts as on disk any more.
    if (on_synced && job::is_restart_signal(chunk, total)) on_synced(0);
    progress.on_chunk(chunk, total);
  };

  // A part file that holds the whole file is checked as it stands, with no request, when a digest known here
  // can tell it (a mismatch removes it), or when an earlier run recorded it whole and synced and the answer
  // need not name what it is checked against. Otherwise the fetch asks from where it ends.
  const bool answer_names_check = config.check_when_known && config.linked_facts && !expected;
  const bool local_digest = expected || expected_crc;
  const bool at_whole = whole_size > 0 && on_disk == whole_size && offset == whole_size;
  const bool whole_on_disk =
      at_whole && ((hash && local_digest) || (resume_offset == whole_size && !answer_names_check));
  std::expected<job::Fetched, DownloadError> fetched = job::Fetched{offset, false};
  if (whole_on_disk) {
    log::info(kTarget, "part file already holds the whole file; not fetched again", {{"id", job.id()}});
    progress.total = whole_size;
  } else {
    fetched = co_await job.fetch_bytes(part, offset, sink, stop, control);
  }
  if (!fetched) {
    if (fetched.error() == part_file::not_a_file_error(part)) co_return fail(not_a_file(job, part, emit));
    if (!on_synced || !fetched.error().pauses()) co_await remove_part(part);
    co_return fail(fetched.error());
  }
  if (fetched->stopped) co_return RunOutcome::stopped(fetched->bytes);
  // The whole file is on disk and synced: the caller records it as safe before anything checks it.
  if (on_whole) co_await on_whole(fetched->bytes);

  state(JobState::Verifying);
  emit(types::event::Progress{progress.downloaded, progress.total, config.verify_label, std::nullopt});

  // What the file must be: the job's digest, else the one the answer named, else its CRC-32; without one,
  // its size.
  std::optional<std::string> want_digest = expected;
  std::optional<job::ExpectedSize> want_size;
  if (config.check_when_known) {
    if (!want_digest && config.linked_facts) want_digest = control.linked.sha256;
    if (!want_digest) want_digest = expected_crc;
    if (!want_digest) {
      want_size = job.expected_size();
      if (!want_size && config.linked_facts && control.linked.size)
        want_size = job::ExpectedSize{*control.linked.size, 0};
    }
  }
  if (hash) {
    const auto digest = hash->finish_hex();
    if (want_digest && (!digest || !equal_ignoring_ascii_case(*digest, *want_digest))) {
      log::warn(kTarget, "downloaded file does not match its digest", {{"id", job.id()}});
      part_file::remove_own(part);
      co_return fail(DownloadError::ChecksumMismatch());
    }
  }
  if (want_size && !want_size->admits(fetched->bytes)) {
    log::warn(kTarget, "downloaded file does not have its size",
              {{"id", job.id()}, {"size", fetched->bytes}, {"expected", want_size->bytes}});
    part_file::remove_own(part);
    auto error = DownloadError::VerificationFailed("size " + std::to_string(fetched->bytes) + ", expected " +
                                                   std::to_string(want_size->bytes));
    error.classify(types::FailureClass::Checksum);
    co_return fail(std::move(error));
  }

  if (auto checked = co_await job.verify(part); !checked) {
    part_file::remove_own(part);
    co_return fail(checked.error());
  }

  // Only the file this run wrote is installed: a link put at the part file's path meanwhile is removed, and
  // the part file counts as gone.
  const int rename_error = co_await runtime::blocking([&] {
    if (!part_file::inspect(part).own()) return ENOENT;
    if (::rename(part.c_str(), target.c_str()) != 0) return errno;
    if (struct stat st {}; ::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      ::unlink(target.c_str());
      return ENOENT;
    }
    return 0;
  });
  if (rename_error != 0) {
    struct stat st {};
    const bool part_missing = ::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
    auto [cls, hint] = helpers::classify_write_error(rename_error, target.native(), part_missing);
    log::warn(kTarget, "rename failed after download", {{"id", job.id()}, {"kind", types::name(cls)}});
    emit(types::event::WriteFailureClassified{hint, cls});
    co_return fail(DownloadError::WriteFailed(std::move(hint), cls));
  }

  if (auto done = co_await job.finalize(target); !done) co_return fail(done.error());
  state(JobState::Completed);
  co_return RunOutcome::finished();
}

}  // namespace quorva::downloads::orchestrator
