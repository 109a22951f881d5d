/*
 * Runs write_atomic through runtime::blocking for coroutine callers; target and bytes are taken by
 * value, so the coroutine frame owns them while suspended.
 */
#include "runtime/blocking.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::storage::atomic_write {

boost::asio::awaitable<std::expected<void, IoError>> write_atomic_async(std::filesystem::path target,
                                                                        std::string bytes) {
  co_return co_await runtime::blocking([&] { return write_atomic(target, bytes); });
}

}  // namespace quorva::storage::atomic_write
