#pragma once
// A long streamed answer (a token stream) on a thread of its own, never on the io workers or the blocking
// pool: it may last minutes.
//
// The handler is the reader's side. Its on_body may block, typically on a full bounded channel: the transfer
// then stops reading, the socket fills, and the server is held back. Its abandoned() is asked between reads
// and at least every kStreamPoll while the server is silent, so a reader that went away (a dropped channel
// receiver) ends the transfer and closes the connection within about that time. Interim 1xx answers are
// skipped and no "Expect: 100-continue" is sent. A non-2xx answer's body is collected, up to
// kStreamErrorBodyCap, for its error message. What arrives is acknowledged at once, so a server that writes
// each small piece behind Nagle's algorithm (llama-server does) never waits for a delayed ACK.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http/error.hpp"
#include "runtime/http/head.hpp"
#include "runtime/http/options.hpp"

namespace quorva::runtime::http {

inline constexpr std::size_t kStreamErrorBodyCap = 1 << 20;
inline constexpr std::chrono::milliseconds kStreamPoll{100};

struct StreamRequest {
  std::string url;
  // A POST with this body; a GET without one.
  std::optional<std::string> body;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
};

struct StreamEnd {
  // The final head, when one arrived.
  std::optional<Head> head;
  // A non-2xx answer's body, its first kStreamErrorBodyCap bytes.
  std::string error_body;
  // Set when the transfer failed on its own: not when it completed, when the handler ended it (on_body
  // false, abandoned), or when the error body reached its cap.
  std::optional<Error> error;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The final head, before any body byte.
  virtual void on_head(const Head& head) = 0;
  // Body bytes of a 2xx answer; false ends the transfer.
  virtual bool on_body(std::string_view bytes) = 0;
  // True ends the transfer.
  virtual bool abandoned() = 0;
  // Last, once, on the transfer thread.
  virtual void on_end(StreamEnd end) = 0;
};

// Runs the stream to its end on the calling thread, on_end included.
void run_stream(const StreamRequest& request, const Options& options, StreamHandler& handler);

// run_stream on a thread of its own (a new one, or one whose earlier stream has ended), which keeps
// `handler` until on_end has returned. Fails only when no thread could be started; then nothing of the
// handler is called.
std::expected<void, Error> start_stream(StreamRequest request, Options options,
                                        std::shared_ptr<StreamHandler> handler);

}  // namespace quorva::runtime::http
