#pragma once
// The quick VRAM reading between full hardware probes: one memory figure from nvidia-smi, in MiB.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "llm/endpoints.hpp"

namespace quorva::llm::vram_probe {

// "nvidia-smi --query-gpu=<fields> --format=csv,noheader,nounits": the largest number over the output
// lines (one per GPU), e.g. fields "memory.free" or "memory.total". Nothing when the tool is missing, fails,
// prints anything but one number per line or outlives `timeout` (it is then killed and reaped); never an
// error. Blocks the calling thread for up to `timeout`: asynchronous callers run it on the blocking pool.
std::optional<std::uint64_t> try_nvidia_smi(std::string_view fields, std::chrono::milliseconds timeout,
                                            const Endpoints& endpoints = {});

// The same query on the awaiting coroutine's executor, without blocking it (the tool lookup is a few stat
// calls on the calling thread).
boost::asio::awaitable<std::optional<std::uint64_t>> query_nvidia_smi(std::string fields,
                                                                      std::chrono::milliseconds timeout,
                                                                      Endpoints endpoints = {});

// The parsing rule: every line trimmed and read as an unsigned decimal (optional "+"); the largest of the
// lines that are numbers, nothing when none is.
std::optional<std::uint64_t> largest_number_line(std::string_view output);

}  // namespace quorva::llm::vram_probe
