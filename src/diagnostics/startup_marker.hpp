#pragma once
// "startup.log": one line per start-up milestone, "[unix=<seconds> v0.1.0-alpha.1] <message>".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorva::diagnostics {

// Whole seconds since the UNIX epoch; 0 when the clock stands before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);
std::uint64_t unix_seconds_now();

// Appends one marker line to `dir`/startup.log, creating the directory. Never fails towards the caller.
void write_startup_marker(const std::filesystem::path& dir, std::string_view message) noexcept;

}  // namespace quorva::diagnostics
