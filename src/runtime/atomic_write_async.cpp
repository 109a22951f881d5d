/*
 * Runs a blocking file write on the pool and passes its result back unchanged.
 */
#include "runtime/atomic_write_async.hpp"

#include "runtime/blocking.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::runtime::atomic_write_async {

boost::asio::awaitable<std::expected<void, storage::IoError>> write_atomic_async(std::filesystem::path target,
                                                                                std::string bytes) {
  // Both parameters live in this suspended frame until the job ends, so capturing them by
  // reference holds.
  co_return co_await blocking([&] { return storage::atomic_write::write_atomic(target, bytes); });
}

}  // namespace quorva::runtime::atomic_write_async
