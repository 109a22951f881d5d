#pragma once
// The vocabulary of a download: its error, the class of a failed final write, the events of a run and how a
// run that did not fail ended.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorva::downloads::types {

// Why moving the finished part file onto its target failed. The display name is the variant's name.
enum class WriteFailureClass : std::uint8_t { PermissionDenied, PathTooLong, DestDirGone, SourceGone, Unknown };

std::string_view name(WriteFailureClass cls);

// What the user is told about a download that stopped on an error, and whether it keeps its part file. The
// transient classes end the item as paused at its synced count so Resume continues where it stopped; the
// others end it as failed. The names are the window's "failure_class" values.
enum class FailureClass : std::uint8_t {
  RateLimited,     // 429
  ServerFailed,    // 5xx
  ConnectionLost,  // cut body, reset, refused, timeout while connecting
  Stalled,         // no byte for the stall window
  WrongRange,      // the server answered a resume with another part of the file
  NotAvailable,    // 4xx other than 408/429: not found, not allowed
  Checksum,        // the finished file did not match its digest
  DiskFull,
  Other,
};

// "rate_limited", "server_failed", "connection_lost", "stalled", "wrong_range", "not_available", "checksum",
// "disk_full", "other".
std::string_view name(FailureClass cls);
bool is_transient(FailureClass cls);

// What the server said about a refused file, where it said more than its class: the window's "cause" values.
enum class FailureCause : std::uint8_t {
  None,
  NotFound,        // 404, 410
  NotAllowed,      // 401, 403 with nothing more said
  SignInRequired,  // the catalog wants a signed-in account (its 401, or a redirect to its sign-in page)
  EarlyAccess,     // the catalog's 403 for a version still in early access
  LinkExpired,     // the signed storage link the catalog handed out was refused; asking the catalog again
                   // hands out a fresh one
};

// "not_found", "not_allowed", "sign_in_required", "early_access", "link_expired"; empty for None.
std::string_view name(FailureCause cause);

class DownloadError {
 public:
  enum class Kind : std::uint8_t {
    DestinationUnavailable,
    InsufficientDiskSpace,
    PathTooLong,
    NotFound,
    Unauthorized,
    Network,
    Io,
    WriteFailed,
    ChecksumMismatch,
    InvalidInput,
    VerificationFailed,
  };

  static DownloadError DestinationUnavailable() { return DownloadError(Kind::DestinationUnavailable); }
  static DownloadError InsufficientDiskSpace() { return DownloadError(Kind::InsufficientDiskSpace); }
  static DownloadError PathTooLong() { return DownloadError(Kind::PathTooLong); }
  static DownloadError NotFound() { return DownloadError(Kind::NotFound); }
  static DownloadError Unauthorized() { return DownloadError(Kind::Unauthorized); }
  static DownloadError Network(std::string text) { return DownloadError(Kind::Network, std::move(text)); }
  static DownloadError Io(std::string text) { return DownloadError(Kind::Io, std::move(text)); }
  static DownloadError WriteFailed(std::string hint, WriteFailureClass cls) {
    DownloadError e(Kind::WriteFailed);
    e.hint_ = std::move(hint);
    e.class_ = cls;
    return e;
  }
  static DownloadError ChecksumMismatch() { return DownloadError(Kind::ChecksumMismatch); }
  static DownloadError InvalidInput() { return DownloadError(Kind::InvalidInput); }
  static DownloadError VerificationFailed(std::string text) {
    return DownloadError(Kind::VerificationFailed, std::move(text));
  }
  // An error of `kind` with `text` (kept by Network, Io and VerificationFailed); a WriteFailed has no hint
  // and the Unknown class. For an error rebuilt from its record (Failure).
  static DownloadError OfKind(Kind kind, std::string text = {}) { return DownloadError(kind, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload of Network, Io and VerificationFailed; empty for the others.
  const std::string& text() const { return text_; }
  // WriteFailed only: the advice for the user and the class.
  const std::string& hint() const { return hint_; }
  WriteFailureClass write_class() const { return class_; }

  // "network: status 500", "write failed (SourceGone)", ...; a WriteFailed hint is not part of it.
  std::string display() const;
  // "destination_unavailable", "network", ...
  std::string_view code() const;

  // The class the window shows; by default derived from the kind, refined by whoever saw the HTTP status.
  FailureClass failure_class() const;
  // Seconds the server asked to wait (Retry-After), when it said.
  std::optional<std::uint32_t> retry_after_secs() const { return retry_after_; }
  DownloadError& classify(FailureClass cls, std::optional<std::uint32_t> retry_after = std::nullopt) {
    failure_class_ = cls;
    retry_after_ = retry_after;
    return *this;
  }
  FailureCause cause() const { return cause_; }
  DownloadError& with_cause(FailureCause cause) {
    cause_ = cause;
    return *this;
  }
  // Whether a run that can resume keeps its part file and pauses: a transient class, or a storage link that
  // a new request to the catalog replaces.
  bool pauses() const { return is_transient(failure_class()) || cause_ == FailureCause::LinkExpired; }

  friend bool operator==(const DownloadError&, const DownloadError&) = default;

 private:
  explicit DownloadError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string hint_;
  WriteFailureClass class_ = WriteFailureClass::Unknown;
  std::optional<FailureClass> failure_class_;
  std::optional<std::uint32_t> retry_after_;
  FailureCause cause_ = FailureCause::None;
};

// Whether an error of `kind` is this computer's (its disk, its folders, something at the part file's path, the
// move of the finished file onto its target) rather than the network's or the file's own.
bool on_this_computer(DownloadError::Kind kind);

enum class JobState : std::uint8_t {
  Started = 0,
  Downloading = 1,
  Verifying = 2,
  Completed = 3,
  Failed = 4,
  Cancelled = 5,
  Paused = 6,
};

std::string_view name(JobState state);

// Why a queued run stopped on an error: the class the window shows, the wait the server asked for, and for a
// transient one (which pauses the item) the synced bytes its part file keeps. `kind` is the error's own, so
// whoever follows the row tells a failure on this computer (its disk, its folders) from the network's.
struct Failure {
  FailureClass cls = FailureClass::Other;
  std::optional<std::uint32_t> retry_after_secs;
  std::uint64_t kept_bytes = 0;
  FailureCause cause = FailureCause::None;
  // The whole file was fetched and checked; only its move onto the target failed.
  bool unplaced = false;
  DownloadError::Kind kind = DownloadError::Kind::Network;
  friend bool operator==(const Failure&, const Failure&) = default;
};

namespace event {
struct State {
  JobState state;
  // The queue's Failed, and its Paused after a transient failure; the job runner leaves it empty.
  std::optional<Failure> failure = std::nullopt;
  friend bool operator==(const State&, const State&) = default;
};
struct Progress {
  std::uint64_t downloaded = 0;  // bytes of the file present so far, the resume offset included
  std::uint64_t total = 0;       // the complete file's size; 0 while unknown
  std::string_view stage;        // the job's download or verify label (static text)
  std::optional<std::uint64_t> bytes_per_second;
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct WriteFailureClassified {
  std::string hint;
  WriteFailureClass cls = WriteFailureClass::Unknown;
  friend bool operator==(const WriteFailureClassified&, const WriteFailureClassified&) = default;
};
struct ResumedFromStart {
  friend bool operator==(const ResumedFromStart&, const ResumedFromStart&) = default;
};
}  // namespace event

using JobEvent = std::variant<event::State, event::Progress, event::WriteFailureClassified, event::ResumedFromStart>;

// Called on the thread that runs the transfer, in order; it must return quickly and never block.
using JobEventCallback = std::function<void(JobEvent)>;

// How a run that did not fail ended: completed (the file is in place), or stopped by its stop token with
// `stopped_at` bytes in the part file, written and synced, from which a later run may resume.
struct RunOutcome {
  std::optional<std::uint64_t> stopped_at;

  bool completed() const { return !stopped_at; }
  static RunOutcome finished() { return {}; }
  static RunOutcome stopped(std::uint64_t bytes) { return RunOutcome{bytes}; }
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

}  // namespace quorva::downloads::types
