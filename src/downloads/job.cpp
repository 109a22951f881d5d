#include "downloads/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "diagnostics/log.hpp"
#include "downloads/digest_pipe.hpp"
#include "downloads/part_file.hpp"
#include "downloads/write_back.hpp"
#include "runtime/blocking.hpp"
#include "runtime/http/download.hpp"

namespace quorva::downloads::job {

namespace asio = boost::asio;
namespace log = diagnostics::log;
namespace fs = std::filesystem;
using types::DownloadError;

namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::downloads::job";

std::string errno_text(int error) { return std::strerror(error); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kRestartTotal - b ? kRestartTotal : a + b;
}

// The part file behind HashedBuffers. The disk work (early write-back, checkpoint syncs and their reports) is
// WriteBack's, off this thread; only the final sync of finish() runs here. `written` is where the file's
// bytes end.
class PartWriter {
 public:
  PartWriter(DigestPipe* digest, const SyncPolicy& sync)
      : sync_(sync), buffers_(digest, [this](std::span<const std::uint8_t> bytes) { return write_out(bytes); }) {}
  ~PartWriter() {
    buffers_.settle();
    close_quietly();
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t written() const { return written_; }

  // Opens the program's own part file to go on from byte `at` (cutting a longer one back), or makes it anew
  // from byte 0 (`at` none). A link at the path is removed, never followed; a non-file there is left alone.
  struct Open {
    part_file::Found found;
    int error = 0;
  };
  Open open_existing(const fs::path& path, std::uint64_t at) {
    auto opened = part_file::open_existing(path, O_WRONLY);
    if (!opened.own()) return {opened.found(), opened.error()};
    // An earlier attempt may have pre-sized it to the full length.
    if (opened.size() > at && ::ftruncate(opened.fd(), static_cast<off_t>(at)) != 0) return {part_file::Found::failed, errno};
    adopt(opened.release(), at);
    return {part_file::Found::own};
  }
  Open create(const fs::path& path) {
    auto opened = part_file::create(path);
    if (!opened.own()) return {opened.found(), opened.error()};
    adopt(opened.release(), 0);
    return {part_file::Found::own};
  }

  // 0 or an errno, also of the disk work done meanwhile.
  int write(std::span<const std::uint8_t> chunk) {
    if (const int e = buffers_.write(chunk); e != 0) return e;
    // At a slow rate a buffer takes longer than the interval to fill: once the interval has passed, what it
    // holds is written out, and the write's checkpoint syncs and records it.
    if (buffers_.pending() > 0 && sync_.checkpoint_interval.count() > 0 &&
        std::chrono::steady_clock::now() - last_sync_at_ >= sync_.checkpoint_interval)
      return buffers_.flush();
    return 0;
  }
  int flush() { return buffers_.flush(); }

  // Flushes, cuts the file where its bytes end (a pre-sized tail goes), syncs and closes. 0 or an errno. A
  // flush that fails (a full disk) still leaves what reached the file cut, synced and reported, so the
  // failure's pause resumes from there; the flush's errno is answered.
  int finish(bool cut) {
    const int flushed = flush();
    buffers_.settle();
    int e = 0;
    // The checkpoints asked for are reported before the final count.
    if (disk_) {
      e = disk_->drain();
      disk_.reset();
    }
    if (flushed != 0) cut = true;
    if (e == 0 && cut && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) e = errno;
    if (e == 0) e = sync();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && e == 0) e = errno;
    return flushed != 0 ? flushed : e;
  }

  void close_quietly() {
    disk_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void adopt(int fd, std::uint64_t at) {
    fd_ = fd;
    written_ = at;
    last_sync_bytes_ = at;
    last_sync_at_ = std::chrono::steady_clock::now();
    disk_.emplace(fd_, at, sync_.on_synced);
  }

  // One full buffer to the file; asks for a sync at a checkpoint.
  int write_out(std::span<const std::uint8_t> bytes) {
    if (const int e = write_through(bytes); e != 0) return e;
    if (!disk_) return 0;
    if (const int d = disk_->written(written_); d != 0) return d;
    if (!checkpoint_due()) return 0;
    last_sync_bytes_ = written_;
    last_sync_at_ = std::chrono::steady_clock::now();
    return disk_->checkpoint(written_);
  }

  bool checkpoint_due() const {
    if (sync_.checkpoint_bytes > 0 && written_ - last_sync_bytes_ >= sync_.checkpoint_bytes) return true;
    return sync_.checkpoint_interval.count() > 0 && written_ > last_sync_bytes_ &&
           std::chrono::steady_clock::now() - last_sync_at_ >= sync_.checkpoint_interval;
  }

  // fdatasync here, then tell the policy's listener. 0 or an errno.
  int sync() {
    if (::fdatasync(fd_) != 0) return errno;
    last_sync_bytes_ = written_;
    last_sync_at_ = std::chrono::steady_clock::now();
    if (sync_.on_synced) sync_.on_synced(written_);
    return 0;
  }

  int write_through(std::span<const std::uint8_t> bytes) { return write_in_pieces(fd_, written_, bytes); }

  const SyncPolicy& sync_;
  int fd_ = -1;
  std::optional<WriteBack> disk_;  // while fd_ is open
  std::uint64_t written_ = 0;
  std::uint64_t last_sync_bytes_ = 0;
  // Reset by open_existing/create.
  std::chrono::steady_clock::time_point last_sync_at_ = std::chrono::steady_clock::now();
  HashedBuffers buffers_;  // writes out through write_out
};

// A failed write of the part file; out of space is its own class, so the download can wait for room.
DownloadError io_error(int error) {
  auto e = DownloadError::Io(errno_text(error));
  if (const auto cls = helpers::classify_write_errno(error); cls != e.failure_class()) e.classify(cls);
  return e;
}

// Why the part file could not be opened: something other than a file at its path stops the download with a
// sentence that names it; any other failure is the destination's.
DownloadError open_failed(const DownloadJob& job, const fs::path& path, part_file::Found found, int error) {
  if (found == part_file::Found::not_a_file) {
    log::warn(kTarget, "something other than a file stands at the part file's path", {{"id", job.id()}, {"path", path}});
    return part_file::not_a_file_error(path);
  }
  log::warn(kTarget, "open part-file failed", {{"id", job.id()}, {"error", errno_text(error != 0 ? error : ENOENT)}});
  return DownloadError::DestinationUnavailable();
}

// The log line of a failed transfer: its class and its own words (never a URL's query).
std::unexpected<DownloadError> failed(const DownloadJob& job, DownloadError error) {
  const auto cls = types::name(error.failure_class());
  if (const auto wait = error.retry_after_secs())
    log::warn(kTarget, "transfer failed",
              {{"id", job.id()}, {"failure_class", cls}, {"error", error.display()}, {"retry_after_secs", *wait}});
  else
    log::warn(kTarget, "transfer failed", {{"id", job.id()}, {"failure_class", cls}, {"error", error.display()}});
  return std::unexpected(std::move(error));
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The answer is a web page: refused before it is written. Asked from the start, the file is not there to
// be had; asked to resume, something between (a captive portal) answered, and the bytes kept are good.
DownloadError web_page(bool resuming) {
  auto error = DownloadError::Network("the answer is a web page, not the file");
  error.classify(resuming ? types::FailureClass::ConnectionLost : types::FailureClass::NotAvailable);
  return error;
}

// "X-Linked-Etag" holds the quoted SHA-256 of a large file (a small one's is a git object id: not used).
std::optional<std::string> linked_digest(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && (v.front() == '"' || v.front() == ' ')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == ' ')) v.remove_suffix(1);
  if (v.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (const char c : v) {
    const char l = ascii_lower(c);
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return std::nullopt;
    out.push_back(l);
  }
  return out;
}

std::optional<std::uint64_t> linked_size(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9' || n > (kRestartTotal - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool range_fits(const runtime::http::ContentRange& range, std::uint64_t first) {
  return !range.unsatisfied && range.first == first && range.last >= range.first &&
         !(range.complete_length && range.last >= *range.complete_length);
}

// Runs `fn` on a thread made for it, resuming the caller afterwards. Not cancellable: `fn` may use the
// caller's locals.
template <class F>
asio::awaitable<void> on_own_thread(F fn) {
  asio::thread_pool thread(1);
  co_await runtime::detail::run_on(thread.get_executor(), std::move_only_function<void()>(std::move(fn)));
  thread.join();
}

}  // namespace

namespace {

class WithDigest final : public DownloadJob {
 public:
  WithDigest(std::shared_ptr<const DownloadJob> inner, std::string sha256)
      : inner_(std::move(inner)), sha256_(std::move(sha256)) {}
  std::string_view id() const override { return inner_->id(); }
  std::string_view url() const override { return inner_->url(); }
  const fs::path& target_path() const override { return inner_->target_path(); }
  std::string_view part_extension() const override { return inner_->part_extension(); }
  std::expected<helpers::DownloadClient, DownloadError> build_client() const override {
    return inner_->build_client();
  }
  asio::awaitable<std::expected<void, DownloadError>> pre_flight() const override {
    co_return co_await inner_->pre_flight();
  }
  Origin origin() const override { return inner_->origin(); }
  std::optional<std::string> expected_sha256() const override { return sha256_; }
  std::optional<std::string> expected_crc32() const override { return inner_->expected_crc32(); }
  std::optional<ExpectedSize> expected_size() const override { return inner_->expected_size(); }
  JobConfig config() const override { return inner_->config(); }
  asio::awaitable<std::expected<Fetched, DownloadError>> fetch_bytes(fs::path part_path,
                                                                     std::uint64_t resume_offset,
                                                                     ProgressSink& sink, std::stop_token stop,
                                                                     FetchControl& control) const override {
    co_return co_await inner_->fetch_bytes(std::move(part_path), resume_offset, sink, std::move(stop),
                                           control);
  }
  std::optional<DownloadError> judge_answer(const runtime::http::Head& head) const override {
    return inner_->judge_answer(head);
  }
  asio::awaitable<std::expected<void, DownloadError>> verify(fs::path part_path) const override {
    co_return co_await inner_->verify(std::move(part_path));
  }
  asio::awaitable<std::expected<void, DownloadError>> finalize(fs::path target_path) const override {
    co_return co_await inner_->finalize(std::move(target_path));
  }

 private:
  std::shared_ptr<const DownloadJob> inner_;
  std::string sha256_;
};

}  // namespace

std::shared_ptr<const DownloadJob> with_expected_sha256(std::shared_ptr<const DownloadJob> job,
                                                        std::string sha256) {
  return std::make_shared<WithDigest>(std::move(job), std::move(sha256));
}

WebPage sniff_web_page(std::span<const std::uint8_t> first_bytes) {
  // Leading white space beyond this is no page's.
  constexpr std::size_t kLookahead = 1024;
  std::size_t i = 0;
  constexpr std::uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  for (; i < 3 && i < first_bytes.size(); ++i)
    if (first_bytes[i] != kBom[i]) break;
  if (i < 3) {
    if (i == first_bytes.size()) return WebPage::undecided;
    i = 0;
  }
  while (i < first_bytes.size() && i < kLookahead) {
    const auto c = first_bytes[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') break;
    ++i;
  }
  if (i >= kLookahead) return WebPage::no;
  if (i == first_bytes.size()) return WebPage::undecided;
  const auto rest = first_bytes.subspan(i);
  bool may_be = false;
  for (const std::string_view tag : {std::string_view("<!doctype html"), std::string_view("<html")}) {
    const std::size_t n = std::min(tag.size(), rest.size());
    bool same = true;
    for (std::size_t k = 0; k < n && same; ++k) same = ascii_lower(static_cast<char>(rest[k])) == tag[k];
    if (!same) continue;
    if (n == tag.size()) return WebPage::yes;
    may_be = true;
  }
  return may_be ? WebPage::undecided : WebPage::no;
}

bool is_html_type(std::string_view content_type) {
  std::string type;
  for (const char c : content_type.substr(0, content_type.find(';'))) {
    if (c == ' ' || c == '\t') continue;
    type.push_back(ascii_lower(c));
  }
  return type == "text/html" || type == "application/xhtml+xml";
}

asio::awaitable<std::expected<void, DownloadError>> DownloadJob::pre_flight() const {
  co_return co_await helpers::default_pre_flight(target_path(), std::nullopt);
}

std::optional<std::string> DownloadJob::expected_sha256() const { return std::nullopt; }

std::optional<std::string> DownloadJob::expected_crc32() const { return std::nullopt; }

std::optional<ExpectedSize> DownloadJob::expected_size() const {
  return std::nullopt;
}

JobConfig DownloadJob::config() const { return JobConfig{}; }

Origin DownloadJob::origin() const { return {}; }

std::optional<DownloadError> DownloadJob::judge_answer(const runtime::http::Head&) const { return std::nullopt; }

asio::awaitable<std::expected<Fetched, DownloadError>> DownloadJob::fetch_bytes(fs::path part_path,
                                                                                std::uint64_t resume_offset,
                                                                                ProgressSink& sink,
                                                                                std::stop_token stop,
                                                                                FetchControl& control) const {
  std::optional<std::expected<Fetched, DownloadError>> result;
  co_await on_own_thread([&]() noexcept {
    try {
      result.emplace(resumable_fetch(*this, part_path, resume_offset, sink, stop, control));
    } catch (const std::exception& e) {
      result.emplace(std::unexpected(DownloadError::Io(e.what())));
    }
  });
  co_return std::move(*result);
}

asio::awaitable<std::expected<void, DownloadError>> DownloadJob::verify(fs::path) const {
  co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> DownloadJob::finalize(fs::path) const {
  co_return std::expected<void, DownloadError>{};
}

std::expected<Fetched, DownloadError> resumable_fetch(const DownloadJob& job, const fs::path& part_path,
                                                      std::uint64_t resume_offset, ProgressSink& sink,
                                                      std::stop_token stop) {
  FetchControl control;
  return resumable_fetch(job, part_path, resume_offset, sink, std::move(stop), control);
}

std::expected<Fetched, DownloadError> resumable_fetch(const DownloadJob& job, const fs::path& part_path,
                                                      std::uint64_t resume_offset, ProgressSink& sink,
                                                      std::stop_token stop, FetchControl& control) {
  auto client = job.build_client();
  if (!client) return std::unexpected(client.error());
  std::uint64_t n = resume_offset;

  // Asking for "bytes=N-" only makes sense when the file really reaches N; a shorter one starts over, as does
  // one that a link stood in for (removed here). Something else at the path is asked for nothing.
  std::optional<std::uint64_t> on_disk;
  switch (const auto seen = part_file::inspect(part_path); seen.found()) {
    case part_file::Found::own: on_disk = seen.size(); break;
    case part_file::Found::link_removed: on_disk = 0; break;
    case part_file::Found::not_a_file: return failed(job, open_failed(job, part_path, seen.found(), 0));
    default: break;
  }
  const bool short_file = n > 0 && on_disk && *on_disk < n;
  bool ask_range = n > 0 && !short_file;

  DigestPipe* digest = control.digest;
  if (digest != nullptr) control.digest_fed = true;
  PartWriter writer(digest, control.sync);
  std::optional<DownloadError> failure;
  bool head_seen = false;
  bool wrong_range = false;
  bool whole_on_disk = false;
  bool link_replaced = false;
  bool rewind = false;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> known_total;
  std::uint64_t count = 0;

  // A body from the file's start is held back until its first bytes show it is no web page; only then is
  // the part file created (a resume's cut back, with the restart signal).
  bool held = false;
  std::vector<std::uint8_t> first_bytes;
  const auto start_file = [&]() {
    held = false;
    if (n > 0) {
      if (digest != nullptr) digest->restart();
      sink(std::span<const std::uint8_t>(), kRestartTotal);
    }
    if (const auto opened = writer.create(part_path); opened.found != part_file::Found::own) {
      writer.close_quietly();
      failure = open_failed(job, part_path, opened.found, opened.error);
      return false;
    }
    return true;
  };
  runtime::http::DownloadHooks hooks;
  hooks.on_head = [&](const runtime::http::Head& head) {
    head_seen = true;
    if (auto refused = job.judge_answer(head)) {
      failure = std::move(*refused);
      return false;
    }
    // Named on the redirects, whatever the answer: a resume that finds the whole file on disk is checked
    // against them too.
    control.linked.sha256 = linked_digest(head.redirect_header("x-linked-etag"));
    control.linked.size = linked_size(head.redirect_header("x-linked-size"));
    // Bytes kept past the checkpoint that no digest will check are not built on.
    if (ask_range && control.unchecked_from && !control.linked.sha256) {
      rewind = true;
      return false;
    }
    if (ask_range && head.status == 416) {
      // Asked from where the part file ends, and the file ends there ("bytes */<length>"): a stop that came
      // after the last byte. The part file is the whole file; nothing is left to read.
      if (const auto range = head.content_range(); range && range->unsatisfied && range->complete_length == n) {
        whole_on_disk = true;
        return false;
      }
    }
    if (!head.success()) {
      failure = helpers::classify_status(head.status, {head.header("retry-after"), head.header("ratelimit")});
      return false;
    }
    if (const auto type = head.header("content-type"); type && is_html_type(*type)) {
      failure = web_page(n > 0);
      return false;
    }
    const auto length = head.content_length();
    if (head.status == 206) {
      // Only a range that starts where the file ends may be appended to it; a partial answer to a request
      // for the whole file must start at its first byte.
      const auto range = head.content_range();
      const bool fits = ask_range ? range && range_fits(*range, n) : !range || range_fits(*range, 0);
      if (!fits) {
        wrong_range = true;
        return false;
      }
      if (ask_range) {
        total = range->complete_length.value_or(0);
        known_total = range->complete_length;
        if (const auto opened = writer.open_existing(part_path, n); opened.found != part_file::Found::own) {
          writer.close_quietly();
          // A link put there since: gone, and the file is asked for again from its start.
          if (opened.found == part_file::Found::link_removed) {
            link_replaced = true;
            return false;
          }
          failure = open_failed(job, part_path, opened.found, opened.error);
          return false;
        }
        count = n;
        return true;
      }
    }
    total = length.value_or(0);
    known_total = length;
    // Not pre-sized: whole-MiB writes into a sized range (sparse or reserved) measured several times slower
    // than appends, and a sized file would not show how far it got.
    count = 0;
    held = true;
    first_bytes.clear();
    return true;
  };
  bool stopped_between_chunks = false;
  std::uint64_t told_total = 0;
  hooks.on_chunk = [&](std::span<const char> chunk) {
    // Also asked here: a body already waiting in the socket would otherwise be read to its end first.
    if (stop.stop_requested()) {
      stopped_between_chunks = true;
      return false;
    }
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    if (held) {
      first_bytes.insert(first_bytes.end(), bytes.begin(), bytes.end());
      const WebPage page = sniff_web_page(first_bytes);
      if (page == WebPage::yes) {
        failure = web_page(n > 0);
        return false;
      }
      if (page == WebPage::undecided) return true;
      if (!start_file()) return false;
      bytes = first_bytes;
    }
    if (total > 0 && total != told_total && control.sync.on_total) control.sync.on_total(told_total = total);
    if (const int e = writer.write(bytes); e != 0) {
      failure = io_error(e);
      return false;
    }
    sink(bytes, total);
    count = saturating_add(count, bytes.size());
    return true;
  };

  std::optional<std::expected<runtime::http::DownloadResult, runtime::http::Error>> done;
  bool asked_anew = false;
  for (;;) {
    runtime::http::DownloadRequest request;
    request.url = std::string(job.url());
    if (ask_range) request.resume_from = n;
    done.emplace(runtime::http::download(request, client->options, hooks, stop));
    if (stop.stop_requested()) break;
    // A signed storage link refused as expired, before a byte of it was written: the address asked hands out
    // a fresh one, so it is asked once more.
    if (failure && failure->cause() == types::FailureCause::LinkExpired && !asked_anew && !writer.is_open()) {
      log::info(kTarget, "storage link refused as expired, asking for a new one", {{"id", job.id()}});
      asked_anew = true;
      failure.reset();
      head_seen = false;
      continue;
    }
    if (rewind) {
      rewind = false;
      n = *std::exchange(control.unchecked_from, std::nullopt);
      log::info(kTarget, "no digest named for the bytes past the checkpoint, asking from the checkpoint",
                {{"id", job.id()}, {"resume_from", n}});
      if (control.rewound) control.rewound(n);
      ask_range = n > 0;
      head_seen = false;
      continue;
    }
    if (link_replaced && ask_range) {
      link_replaced = false;
      ask_range = false;
      head_seen = false;
      continue;
    }
    // A resume answered with another part of the file: once more, for the whole file.
    if (!wrong_range || !ask_range) break;
    log::info(kTarget, "resume answered with another range, asking from byte 0", {{"id", job.id()}});
    wrong_range = false;
    ask_range = false;
    head_seen = false;
  }

  if (!*done && (stopped_between_chunks || done->error().kind == runtime::http::Error::Kind::cancelled)) {
    // Stopped: what arrived is written out and synced, so the count is what a resume may start from.
    if (!writer.is_open()) return Fetched{link_replaced ? 0 : short_file ? *on_disk : n, true};
    const int e = writer.finish(true);
    if (e != 0) return failed(job, io_error(e));
    return Fetched{writer.written(), true};
  }

  // A failure once the part file is open keeps what reached it, synced and reported, for a resume.
  const auto fail = [&](DownloadError error) {
    if (writer.is_open()) {
      if (const int e = writer.finish(true); e != 0)
        log::debug(kTarget, "part-file sync after a failure failed", {{"id", job.id()}, {"error", errno_text(e)}});
    }
    return failed(job, std::move(error));
  };
  if (whole_on_disk) {
    if (const auto opened = writer.open_existing(part_path, n); opened.found != part_file::Found::own)
      return fail(open_failed(job, part_path, opened.found, opened.error));
    if (control.sync.on_total) control.sync.on_total(n);
    if (const int e = writer.finish(true); e != 0) return fail(io_error(e));
    return Fetched{n, false};
  }
  if (wrong_range) {
    auto error = DownloadError::Network("unexpected Content-Range");
    error.classify(types::FailureClass::WrongRange);
    return fail(std::move(error));
  }
  if (failure) return fail(std::move(*failure));
  if (!*done) {
    const auto& e = done->error();
    if (e.kind == runtime::http::Error::Kind::status) return fail(helpers::classify_status(e.status));
    if (!head_seen) return fail(helpers::classify_transport_error(e));
    return fail(helpers::classify_body_error(e));
  }
  if (held) {
    // A body too short to tell: a page it is not.
    if (sniff_web_page(first_bytes) == WebPage::yes) return fail(web_page(n > 0));
    if (!start_file()) return fail(std::move(*failure));
    if (!first_bytes.empty()) {
      const std::span<const std::uint8_t> bytes(first_bytes);
      if (total > 0 && control.sync.on_total) control.sync.on_total(total);
      if (const int e = writer.write(bytes); e != 0) return fail(io_error(e));
      sink(bytes, total);
      count = saturating_add(count, bytes.size());
    }
  }
  if (!writer.is_open()) return fail(DownloadError::Network("no answer"));
  // A body that ended early but cleanly would otherwise be installed with a pre-sized zero tail.
  if (known_total && count != *known_total) return fail(DownloadError::Network("incomplete body"));
  if (const int e = writer.finish(!known_total); e != 0) return fail(io_error(e));
  return Fetched{count, false};
}

}  // namespace quorva::downloads::job
