#pragma once
// A body to a sink, chunk by chunk, so nothing large is held in memory: release archives, packages, model
// files. Blocking: run it on a thread of its own or the blocking pool.
//
// Resuming: resume_from asks for "bytes=N-" (a Range header, never a guessed offset). What came back is the
// caller's to judge from the head: 206 with a Content-Range starting at N, or 200 from a server that ignores
// ranges (the whole body follows), or 416 with "bytes */<length>" when N is at or past the end. No
// Accept-Encoding is sent, so byte offsets are offsets into the file itself.
//
// Cancelling: the stop token is checked in libcurl's progress callback, at least once a second and after
// every chunk; the transfer then ends with Error::cancelled.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/http/error.hpp"
#include "runtime/http/head.hpp"
#include "runtime/http/options.hpp"

namespace quorva::runtime::http {

struct DownloadRequest {
  std::string url;
  // Extra header lines, "Name: value" (an Authorization line stays with the first host).
  std::vector<std::string> headers;
  std::optional<std::uint64_t> resume_from;
};

struct DownloadHooks {
  // The final answer's head, whatever its status; false refuses it (Error::sink). A non-2xx head then ends
  // the transfer with Error::status, its body unread.
  std::function<bool(const Head& head)> on_head;
  // Each body chunk of a 2xx answer, in order; false ends the transfer (Error::sink).
  std::function<bool(std::span<const char> chunk)> on_chunk;
  // Body bytes of this answer so far and its announced length, when known.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
};

struct DownloadResult {
  Head head;
  std::uint64_t bytes = 0;  // handed to on_chunk
};

// A body beyond Options::max_body_bytes (none: no cap) is Error::too_large.
std::expected<DownloadResult, Error> download(const DownloadRequest& request, const Options& options,
                                              const DownloadHooks& hooks, std::stop_token stop = {});

// An on_chunk that writes each chunk whole to `fd`; false on the first failed write.
std::function<bool(std::span<const char>)> write_to_fd(int fd);

}  // namespace quorva::runtime::http
