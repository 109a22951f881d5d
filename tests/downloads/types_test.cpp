/*
 * Pins what a download error shows and reports, and what a job gets when it overrides only its
 * accessors and client builder. A table runs each error through display() and code(); a minimal
 * job is then built to read the inherited config and digest. The restart signal is checked around
 * its exact value. No download is started here.
 */
#include "downloads/types.hpp"

#include <gtest/gtest.h>

#include "downloads/job.hpp"

namespace quorva::downloads::types {
namespace {

TEST(DownloadError, DisplayTextsAndCodes) {
  struct Case {
    // Network, Io and VerificationFailed carry their text into display(), while WriteFailed shows
    // only its class: "any hint at all" with SourceGone gives "write failed (SourceGone)".
    DownloadError error;
    const char* display;
    const char* code;
  } cases[] = {
      {DownloadError::DestinationUnavailable(), "destination directory unavailable", "destination_unavailable"},
      {DownloadError::InsufficientDiskSpace(), "insufficient disk space", "insufficient_disk_space"},
      {DownloadError::PathTooLong(), "path too long", "path_too_long"},
      {DownloadError::NotFound(), "not found", "not_found"},
      {DownloadError::Unauthorized(), "unauthorized", "unauthorized"},
      {DownloadError::Network("status 500"), "network: status 500", "network"},
      {DownloadError::Io("No space left on device"), "io: No space left on device", "io"},
      {DownloadError::WriteFailed("any hint at all", WriteFailureClass::SourceGone), "write failed (SourceGone)",
       "write_failed"},
      {DownloadError::WriteFailed("", WriteFailureClass::PermissionDenied), "write failed (PermissionDenied)",
       "write_failed"},
      {DownloadError::ChecksumMismatch(), "checksum mismatch", "checksum_mismatch"},
      {DownloadError::InvalidInput(), "invalid input", "invalid_input"},
      {DownloadError::VerificationFailed("no expected digest"), "verification failed: no expected digest",
       "verification_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.code(), c.code);
  }
  // The hint that display() leaves out must still be readable through hint().
  EXPECT_EQ(DownloadError::WriteFailed("h", WriteFailureClass::DestDirGone).hint(), "h");
}

TEST(DownloadJobContract, DefaultsAndTheRestartSignal) {
  // config() and expected_sha256() are deliberately not overridden, so the checks below read the
  // base class's answers.
  struct Minimal : job::DownloadJob {
    std::filesystem::path target = "/tmp/x.bin";
    std::string_view id() const override { return "m"; }
    std::string_view url() const override { return "https://example.invalid/x.bin"; }
    const std::filesystem::path& target_path() const override { return target; }
    std::string_view part_extension() const override { return "download"; }
    std::expected<helpers::DownloadClient, DownloadError> build_client() const override {
      return helpers::shared_download_client();
    }
  } job;
  const auto config = job.config();
  EXPECT_EQ(config.download_label, "downloading");
  EXPECT_EQ(config.verify_label, "verifying");
  EXPECT_FALSE(config.emit_initial_progress);
  EXPECT_FALSE(config.hash_while_streaming);
  EXPECT_EQ(job.expected_sha256(), std::nullopt);

  // The signal needs both an empty chunk and the largest 64-bit total, 2^64 - 1. One less fails,
  // and so does a one-byte chunk with the right total.
  EXPECT_TRUE(job::is_restart_signal({}, 18446744073709551615ull));
  EXPECT_FALSE(job::is_restart_signal({}, 18446744073709551614ull));
  const std::uint8_t byte = 0;
  EXPECT_FALSE(job::is_restart_signal(std::span<const std::uint8_t>(&byte, 1), job::kRestartTotal));
  // Pins the number behind Paused, so a reordering of the states that shifts it fails here.
  EXPECT_EQ(static_cast<int>(JobState::Paused), 6);
}

}  // namespace
}  // namespace quorva::downloads::types
