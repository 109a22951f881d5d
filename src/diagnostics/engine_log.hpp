#pragma once
// "engine-load.log": one block per engine load event (failures and successes), moved aside to
// "engine-load.log.old" once it is larger than 2 MiB.
//
//   ----- <unix seconds> <kind> model=<file name> token=<token> -----
//     <each line of the engine's standard error>
//   (empty line)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorva::diagnostics::engine_log {

inline constexpr std::uint64_t kMaxLiveBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kFirstLineChars = 220;

// The last component of a model path, decoded leniently as UTF-8; the whole text when it has none.
std::string model_name(std::string_view model_path);
// The first line that is not blank after trimming, untrimmed, cut to 220 characters.
std::string first_nonblank_line(std::string_view text);

// Appends one block and emits one INFO event. Never fails towards the caller.
void append_failure(const std::filesystem::path& logs_dir, std::string_view kind, std::string_view model_path,
                    std::string_view token, std::string_view stderr_text) noexcept;

}  // namespace quorva::diagnostics::engine_log
