/*
 * Hashes buffers on a worker thread in the order they were submitted, while a ring of write
 * buffers sends the same bytes to their output. A ticket is the running count of submissions, so
 * waiting for one means waiting until the hashed count reaches it. The mutex guards the queue and
 * the counters, but the worker feeds the hash outside it; the methods that touch the hash from the
 * producer's side therefore drain the queue first, and count on there being one producer.
 */
#include "downloads/digest_pipe.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/hex.hpp"

namespace quorva::downloads {

DigestPipe::DigestPipe(Kind kind) : kind_(kind) {
  if (kind_ == Kind::sha256) sha_.emplace();
  // Started last, when the hash state exists: the worker may run at once.
  worker_ = std::thread([this] { work(); });
}

DigestPipe::~DigestPipe() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // The worker empties the queue before it returns, so submitted bytes must stay alive until the
  // join is over.
  changed_.notify_all();
  worker_.join();
}

std::uint64_t DigestPipe::submit(std::span<const std::uint8_t> bytes) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(bytes);
    ticket = ++submitted_;
  }
  // Waiters with different conditions share this variable; waking just one could wake the wrong
  // one.
  changed_.notify_all();
  return ticket;
}

void DigestPipe::wait(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  // Ticket 0 is met from the start, so a buffer that was never submitted costs no wait.
  changed_.wait(lock, [&] { return hashed_ >= ticket; });
}

// The caller passes its held lock and has it again on return, so nothing can be submitted between
// the drain and its own use of the hash.
void DigestPipe::drain(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return hashed_ == submitted_; });
}

void DigestPipe::update(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mutex_);
  drain(lock);
  // The worker is idle until the next submit, which comes from this same producer.
  feed(bytes);
}

void DigestPipe::feed(std::span<const std::uint8_t> bytes) {
  if (kind_ == Kind::sha256)
    sha_->update(bytes);
  else
    crc_.update(bytes);
}

void DigestPipe::restart() {
  std::unique_lock lock(mutex_);
  drain(lock);
  if (kind_ == Kind::sha256)
    sha_.emplace();
  else
    crc_ = crypto::Crc32{};
}

std::optional<crypto::Sha256::Digest> DigestPipe::finish() {
  std::unique_lock lock(mutex_);
  drain(lock);
  if (kind_ != Kind::sha256) return std::nullopt;
  return sha_->finish();
}

std::optional<std::string> DigestPipe::finish_hex() {
  // The SHA-256 path takes no lock here because finish() locks the same mutex, which is not
  // recursive.
  if (kind_ == Kind::sha256) {
    const auto digest = finish();
    if (!digest) return std::nullopt;
    return crypto::hex::encode(*digest);
  }
  std::unique_lock lock(mutex_);
  drain(lock);
  return crc_.hex();
}

void DigestPipe::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queued_.empty(); });
    // Closing ends the loop only once the queue is empty.
    if (queued_.empty()) return;
    const auto bytes = queued_.front();
    queued_.pop_front();
    // Hashing runs unlocked so that submit() need not wait for it; the count rises only
    // afterwards, which keeps drain() waiting through it.
    lock.unlock();
    feed(bytes);
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

HashedBuffers::HashedBuffers(DigestPipe* digest, std::function<int(std::span<const std::uint8_t>)> out)
    : digest_(digest), out_(std::move(out)) {
  for (auto& b : buffers_) b.bytes.reset(new std::uint8_t[kBufferBytes]);
}

// Waits for the digest before the buffers are freed. It does not write out a part-filled buffer:
// that takes a flush() beforehand.
HashedBuffers::~HashedBuffers() { settle(); }

int HashedBuffers::write(std::span<const std::uint8_t> chunk) {
  while (!chunk.empty()) {
    Buffer& b = buffers_[current_];
    const std::size_t n = std::min(chunk.size(), kBufferBytes - b.used);
    std::memcpy(b.bytes.get() + b.used, chunk.data(), n);
    b.used += n;
    chunk = chunk.subspan(n);
    if (b.used == kBufferBytes) {
      // On an error the rest of `chunk` is not taken in, while the failed buffer has already gone
      // to the digest.
      if (const int e = flush(); e != 0) return e;
    }
  }
  return 0;
}

int HashedBuffers::flush() {
  Buffer& b = buffers_[current_];
  if (b.used == 0) return 0;
  const std::span<const std::uint8_t> bytes(b.bytes.get(), b.used);
  // Submitted before the write, so that hashing and writing overlap.
  if (digest_ != nullptr) b.ticket = digest_->submit(bytes);
  const int e = out_(bytes);
  b.used = 0;
  // Index 3 wraps to 0. If buffers 0 to 3 got tickets 1 to 4, the wait below is for ticket 1, and
  // 2 to 4 may still be unhashed.
  current_ = (current_ + 1) % kBuffers;
  // The buffer filled next may still be read by the digest.
  if (digest_ != nullptr) digest_->wait(buffers_[current_].ticket);
  return e;
}

void HashedBuffers::settle() {
  if (digest_ == nullptr) return;
  for (const auto& b : buffers_) digest_->wait(b.ticket);
}

}  // namespace quorva::downloads
