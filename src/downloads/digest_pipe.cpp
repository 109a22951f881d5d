#include "downloads/digest_pipe.hpp"

namespace quorva::downloads {

DigestPipe::DigestPipe() {
  sha_.emplace();
  worker_ = std::thread([this] { work(); });
}

DigestPipe::~DigestPipe() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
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
  changed_.notify_all();
  return ticket;
}

void DigestPipe::wait(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return hashed_ >= ticket; });
}

void DigestPipe::drain(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return hashed_ == submitted_; });
}

void DigestPipe::update(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mutex_);
  drain(lock);
  // The worker is idle until the next submit, which comes from this same producer.
  sha_->update(bytes);
}

void DigestPipe::restart() {
  std::unique_lock lock(mutex_);
  drain(lock);
  sha_.emplace();
}

std::optional<crypto::Sha256::Digest> DigestPipe::finish() {
  std::unique_lock lock(mutex_);
  drain(lock);
  return sha_->finish();
}

void DigestPipe::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) return;
    const auto bytes = queued_.front();
    queued_.pop_front();
    lock.unlock();
    sha_->update(bytes);
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

}  // namespace quorva::downloads
