#include "runtime/http/stream.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "runtime/http/transfer.hpp"

namespace quorva::runtime::http {

void run_stream(const StreamRequest& request, const Options& options, StreamHandler& handler) {
  StreamEnd end;
  bool streaming = false;
  detail::Hooks hooks;
  hooks.on_head = [&](const Head& head) {
    streaming = head.success();
    handler.on_head(head);
    return true;
  };
  hooks.on_body = [&](std::string_view bytes) {
    if (streaming) return handler.on_body(bytes);
    const std::size_t room = kStreamErrorBodyCap - end.error_body.size();
    end.error_body.append(bytes.substr(0, std::min(bytes.size(), room)));
    return bytes.size() <= room;
  };
  detail::Transfer transfer(options, std::move(hooks));
  detail::Call call;
  call.url = request.url;
  call.post_body = request.body ? &*request.body : nullptr;
  call.headers = request.headers;
  call.http1 = true;
  call.acknowledge_reads = true;
  auto done = transfer.perform_polling(call, [&] { return handler.abandoned(); }, kStreamPoll);
  end.head = transfer.head();
  // Ended by the handler, or by the error body's cap (the cut body is still the message).
  if (!done && done.error().kind != Error::Kind::sink && done.error().kind != Error::Kind::cancelled)
    end.error = std::move(done.error());
  handler.on_end(std::move(end));
}

std::expected<void, Error> start_stream(StreamRequest request, Options options,
                                        std::shared_ptr<StreamHandler> handler) {
  try {
    std::thread([request = std::move(request), options = std::move(options), handler]() mutable {
      run_stream(request, options, *handler);
      handler.reset();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error{Error::Kind::setup, 0, 0, e.what()});
  }
  return {};
}

}  // namespace quorva::runtime::http
