#pragma once
// A loopback HTTP server that answers POST requests with scripted server-sent-event streams, the way
// llama-server streams "/completion" and "/v1/chat/completions": a chunked text/event-stream body written
// piece by piece, error answers with a status and body, stalls before the head or inside the body, and a
// connection cut in the middle of a chunked body. It records what it receives and how far each stream got.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.hpp"

namespace quorva::testing {

struct SseScript {
  int status = 200;
  std::string content_type = "text/event-stream";
  // A non-2xx answer's body (sent in one piece, with a length).
  std::string body;
  // The pieces of a 2xx body, each written as its own chunk.
  std::vector<std::string> chunks;
  // Called with 0, 1, 2, ... after `chunks` are sent; the body ends at the first std::nullopt.
  std::function<std::optional<std::string>(std::size_t)> generator;
  std::chrono::milliseconds head_delay{0};   // wait before answering at all
  std::chrono::milliseconds chunk_delay{0};  // wait before each piece
  std::chrono::milliseconds stall_after{0};  // after the last piece, stay silent this long before ending
  bool cut_after = false;                    // close the connection instead of ending the chunked body
};

class FakeSseServer {
 public:
  struct Request {
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;
  };

  // Listens on 127.0.0.1 on a free port at once.
  FakeSseServer();
  ~FakeSseServer();
  FakeSseServer(const FakeSseServer&) = delete;
  FakeSseServer& operator=(const FakeSseServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The answer to every POST on `path` from now on (an unscripted path gets 404).
  void script(const std::string& path, SseScript s);

  std::vector<Request> requests() const;
  // Body pieces written successfully, over all streams so far.
  std::size_t pieces_sent() const { return pieces_sent_.load(); }
  // Streams that ended because a write to the client failed (the client closed the connection).
  std::size_t streams_abandoned() const { return abandoned_.load(); }
  // Streams whose handler has returned, however they ended.
  std::size_t streams_finished() const { return finished_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> pieces_sent_{0};
  std::atomic<std::size_t> abandoned_{0};
  std::atomic<std::size_t> finished_{0};
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unused_loopback_port();

}  // namespace quorva::testing
