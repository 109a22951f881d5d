#pragma once
// The digest of a file as it is written (its SHA-256, or the CRC-32 a catalog publishes in its place), on a
// thread of its own so the digest never slows the transfer thread.
//
// The writer hands over a buffer it has filled (submit) and keeps it untouched until the ticket it got back
// has been hashed (wait); meanwhile it writes that buffer to disk and fills another, so each byte is copied
// once, into the write buffer, and read there by both the disk write and the hash. update() is the copying
// way for small or one-off input (the bytes already in a part file, a stand-in fetch): it hashes at once on
// the calling thread, after everything submitted before it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "crypto/crc32.hpp"
#include "crypto/sha256.hpp"

namespace quorva::downloads {

class DigestPipe {
 public:
  enum class Kind : std::uint8_t { sha256, crc32 };
  explicit DigestPipe(Kind kind = Kind::sha256);
  ~DigestPipe();
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  // Queues `bytes` behind everything submitted before; they must stay as they are until wait(ticket).
  std::uint64_t submit(std::span<const std::uint8_t> bytes);
  // Returns once the submission with this ticket (and every earlier one) has been hashed.
  void wait(std::uint64_t ticket);
  // Hashes `bytes` now, after every submission.
  void update(std::span<const std::uint8_t> bytes);
  // Forgets everything hashed so far.
  void restart();
  // The SHA-256 of everything hashed since the start or the last restart; none when the hash failed or the
  // pipe computes a CRC-32.
  std::optional<crypto::Sha256::Digest> finish();
  // The digest in lower-case hex (64 digits for a SHA-256, 8 for a CRC-32); none when the hash failed.
  std::optional<std::string> finish_hex();
  Kind kind() const { return kind_; }

 private:
  void drain(std::unique_lock<std::mutex>& lock);
  void work();
  void feed(std::span<const std::uint8_t> bytes);

  Kind kind_;
  std::optional<crypto::Sha256> sha_;
  crypto::Crc32 crc_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const std::uint8_t>> queued_;
  std::uint64_t submitted_ = 0;
  std::uint64_t hashed_ = 0;
  bool closing_ = false;
  std::thread worker_;
};

// Bytes on their way to a file through four 1 MiB buffers: one fills while the full ones are written out
// (by `out`) and hashed beside the write, so each byte is copied once, from the receive buffer into a write
// buffer. The digest may fall three buffers behind (on a busy machine its thread waits for a core) before
// write() waits for it.
class HashedBuffers {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  static constexpr int kBuffers = 4;

  // `digest` may be null: the bytes are only written. `out` writes one buffer's bytes: 0 or an errno.
  HashedBuffers(DigestPipe* digest, std::function<int(std::span<const std::uint8_t>)> out);
  ~HashedBuffers();
  HashedBuffers(const HashedBuffers&) = delete;
  HashedBuffers& operator=(const HashedBuffers&) = delete;

  // Copies `chunk` in, writing out each buffer it fills. 0 or the first errno of `out`.
  int write(std::span<const std::uint8_t> chunk);
  // Writes out the filling buffer, if it holds anything.
  int flush();
  // Bytes in the filling buffer, not yet written out.
  std::size_t pending() const { return buffers_[current_].used; }
  // Returns once the digest holds no pointer into the buffers.
  void settle();

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t used = 0;
    std::uint64_t ticket = 0;
  };
  DigestPipe* digest_;
  std::function<int(std::span<const std::uint8_t>)> out_;
  Buffer buffers_[kBuffers];
  int current_ = 0;
};

}  // namespace quorva::downloads
