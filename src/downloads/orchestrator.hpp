#pragma once
// Runs one download job from start to end: pre-flight, the fetch into the part file with progress, hashing
// and throttled events, the digest check, the job's verify, the rename onto the target and finalise. Every
// step is reported as a JobEvent; a failure is returned and also reported as State(Failed).
//
// Stopping: before the fetch a stop ends the run at the resume offset; during it, at the bytes written and
// synced (the part file is kept); either way with no further event and no error. Once the fetch has
// returned, a stop is ignored and the run goes to its end.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "downloads/job.hpp"
#include "downloads/types.hpp"

namespace quorva::downloads::orchestrator {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds kProgressInterval{200};
inline constexpr double kRateWeight = 0.4;

// The target with its file name's last extension replaced by `extension` (appended when it has none).
std::filesystem::path part_path_for(const std::filesystem::path& target, std::string_view extension);

// `counter`, when given, holds the bytes of the file present so far, updated after every chunk. `sync` says
// when the part file is made durable besides the end, a stop and a failure, and who hears the synced count;
// a caller that hears it (`on_synced`) resumes later, so a transient fetch failure keeps the part file, and it
// is told 0 before a restart from byte 0 truncates the file. A resume from the whole file's known size
// (`sync.known_total`) checks the part file as it stands, without a request, when nothing needs the answer;
// `sync.on_whole` hears the whole file's size before any check.
boost::asio::awaitable<std::expected<types::RunOutcome, types::DownloadError>> run_job_with_context(
    const job::DownloadJob& job, std::uint64_t resume_offset, std::shared_ptr<std::atomic<std::uint64_t>> counter,
    types::JobEventCallback on_event, std::stop_token stop = {}, Clock clock = {}, job::SyncPolicy sync = {});

}  // namespace quorva::downloads::orchestrator
