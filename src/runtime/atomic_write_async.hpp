#pragma once
// storage::atomic_write for code on the async run time.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "storage/io_error.hpp"

namespace quorva::runtime::atomic_write_async {

// storage::atomic_write::write_atomic on the blocking pool (runtime::blocking); resumes on the caller's
// executor. Not cancellable: it returns once the write has finished or failed.
boost::asio::awaitable<std::expected<void, storage::IoError>> write_atomic_async(std::filesystem::path target,
                                                                                std::string bytes);

}  // namespace quorva::runtime::atomic_write_async
