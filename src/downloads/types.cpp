/*
 * Maps the enumerators of the download vocabulary to fixed text and sorts errors into the groups
 * that decide how a stopped run ends. DownloadError::failure_class() yields the class given to
 * classify(), or else one derived from the kind, and pauses() puts that class through
 * is_transient(). Except in failure_class(), each switch names every enumerator and has no
 * default, so a compiler that checks switches can point out a newly added one; the return after it
 * serves only values outside the enumerators. The views returned refer to string literals and stay
 * valid for the whole run.
 */
#include "downloads/types.hpp"

namespace quorva::downloads::types {

std::string_view name(WriteFailureClass cls) {
  switch (cls) {
    case WriteFailureClass::PermissionDenied: return "PermissionDenied";
    case WriteFailureClass::PathTooLong: return "PathTooLong";
    case WriteFailureClass::DestDirGone: return "DestDirGone";
    case WriteFailureClass::SourceGone: return "SourceGone";
    case WriteFailureClass::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view name(FailureClass cls) {
  switch (cls) {
    case FailureClass::RateLimited: return "rate_limited";
    case FailureClass::ServerFailed: return "server_failed";
    case FailureClass::ConnectionLost: return "connection_lost";
    case FailureClass::Stalled: return "stalled";
    case FailureClass::WrongRange: return "wrong_range";
    case FailureClass::NotAvailable: return "not_available";
    case FailureClass::Checksum: return "checksum";
    case FailureClass::DiskFull: return "disk_full";
    case FailureClass::Other: return "other";
  }
  return "other";
}

bool is_transient(FailureClass cls) {
  switch (cls) {
    case FailureClass::RateLimited:
    case FailureClass::ServerFailed:
    case FailureClass::ConnectionLost:
    case FailureClass::Stalled:
    // DiskFull sits with the network troubles, so an InsufficientDiskSpace error pauses and keeps
    // its part file instead of failing.
    case FailureClass::DiskFull:
      return true;
    // An error of these classes can still pause through its cause: NotAvailable with LinkExpired
    // makes pauses() true.
    case FailureClass::WrongRange:
    case FailureClass::NotAvailable:
    case FailureClass::Checksum:
    case FailureClass::Other:
      return false;
  }
  return false;
}

std::string_view name(FailureCause cause) {
  switch (cause) {
    case FailureCause::None: return "";
    case FailureCause::NotFound: return "not_found";
    case FailureCause::NotAllowed: return "not_allowed";
    case FailureCause::SignInRequired: return "sign_in_required";
    case FailureCause::EarlyAccess: return "early_access";
    case FailureCause::LinkExpired: return "link_expired";
  }
  // Reads the same as None, so an unknown value shows no cause.
  return "";
}

FailureClass DownloadError::failure_class() const {
  // A class set through classify() wins over the kind: a Network error classified as NotAvailable
  // no longer pauses by its class, while an unclassified one becomes ConnectionLost below and
  // does.
  if (failure_class_) return *failure_class_;
  switch (kind_) {
    case Kind::InsufficientDiskSpace: return FailureClass::DiskFull;
    case Kind::NotFound:
    case Kind::Unauthorized: return FailureClass::NotAvailable;
    case Kind::Network: return FailureClass::ConnectionLost;
    case Kind::ChecksumMismatch: return FailureClass::Checksum;
    // Takes DestinationUnavailable, PathTooLong, Io, WriteFailed, InvalidInput and
    // VerificationFailed. Other is not transient, so these do not pause unless classify() or a
    // LinkExpired cause says otherwise. A new kind lands here without a switch warning.
    default: return FailureClass::Other;
  }
}

std::string_view name(JobState state) {
  switch (state) {
    case JobState::Started: return "Started";
    case JobState::Downloading: return "Downloading";
    case JobState::Verifying: return "Verifying";
    case JobState::Completed: return "Completed";
    case JobState::Failed: return "Failed";
    case JobState::Cancelled: return "Cancelled";
    case JobState::Paused: return "Paused";
  }
  return "Failed";
}

std::string DownloadError::display() const {
  switch (kind_) {
    case Kind::DestinationUnavailable: return "destination directory unavailable";
    case Kind::InsufficientDiskSpace: return "insufficient disk space";
    case Kind::PathTooLong: return "path too long";
    case Kind::NotFound: return "not found";
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Network: return "network: " + text_;
    case Kind::Io: return "io: " + text_;
    // The view is copied into a string because + does not join a literal and a string_view. An
    // error from OfKind() reads "write failed (Unknown)".
    case Kind::WriteFailed: return "write failed (" + std::string(name(class_)) + ")";
    case Kind::ChecksumMismatch: return "checksum mismatch";
    case Kind::InvalidInput: return "invalid input";
    case Kind::VerificationFailed: return "verification failed: " + text_;
  }
  return "invalid input";
}

bool on_this_computer(DownloadError::Kind kind) {
  using Kind = DownloadError::Kind;
  switch (kind) {
    case Kind::DestinationUnavailable:
    case Kind::InsufficientDiskSpace:
    case Kind::PathTooLong:
    case Kind::Io:
    case Kind::WriteFailed: return true;
    case Kind::NotFound:
    case Kind::Unauthorized:
    case Kind::Network:
    case Kind::ChecksumMismatch:
    case Kind::InvalidInput:
    case Kind::VerificationFailed: break;
  }
  return false;
}

// Leaves the payload out: a Network error with the text "status 500" gives "network" here and
// "network: status 500" from display().
std::string_view DownloadError::code() const {
  switch (kind_) {
    case Kind::DestinationUnavailable: return "destination_unavailable";
    case Kind::InsufficientDiskSpace: return "insufficient_disk_space";
    case Kind::PathTooLong: return "path_too_long";
    case Kind::NotFound: return "not_found";
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Network: return "network";
    case Kind::Io: return "io";
    case Kind::WriteFailed: return "write_failed";
    case Kind::ChecksumMismatch: return "checksum_mismatch";
    case Kind::InvalidInput: return "invalid_input";
    case Kind::VerificationFailed: return "verification_failed";
  }
  return "invalid_input";
}

}  // namespace quorva::downloads::types
