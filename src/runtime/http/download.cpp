/*
 * Streams a body to the caller's hooks through a detail::Transfer and tells a bad status apart
 * from a hook that refused. The head hook runs first and decides whether body chunks are passed
 * on; the result pairs the final head with the body byte count.
 */
#include "runtime/http/download.hpp"

#include "runtime/http/transfer.hpp"
#include "storage/fd.hpp"

namespace quorva::runtime::http {

std::expected<DownloadResult, Error> download(const DownloadRequest& request, const Options& options,
                                              const DownloadHooks& hooks, std::stop_token stop) {
  // Remembers why the head was turned down. When the caller accepts a 404 head this becomes true,
  // and the resulting error is rewritten below as "HTTP status 404"; when the caller's own hook
  // refuses, it stays false and the error is passed on as it came.
  bool refused_status = false;
  detail::Hooks inner;
  inner.on_head = [&](const Head& head) {
    if (hooks.on_head && !hooks.on_head(head)) return false;
    refused_status = !head.success();
    return !refused_status;
  };
  inner.on_body = [&](std::string_view bytes) {
    return !hooks.on_chunk || hooks.on_chunk(std::span<const char>(bytes.data(), bytes.size()));
  };
  inner.on_progress = hooks.on_progress;
  detail::Transfer transfer(options, std::move(inner), std::move(stop));
  detail::Call call;
  call.url = request.url;
  call.headers = request.headers;
  call.range_from = request.resume_from;
  call.body_cap = options.max_body_bytes;
  auto done = transfer.perform(call);
  if (!done) {
    Error e = std::move(done.error());
    if (refused_status) {
      e.kind = Error::Kind::status;
      e.detail = "HTTP status " + std::to_string(e.status);
    }
    return std::unexpected(std::move(e));
  }
  return DownloadResult{*transfer.head(), transfer.body_bytes()};
}

// Holds only the descriptor's number: the caller keeps ownership and must leave it open while the
// function is in use.
std::function<bool(std::span<const char>)> write_to_fd(int fd) {
  return [fd](std::span<const char> chunk) {
    return storage::fd::write_all(fd, std::string_view(chunk.data(), chunk.size())) == 0;
  };
}

}  // namespace quorva::runtime::http
