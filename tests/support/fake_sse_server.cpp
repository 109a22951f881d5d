/*
 * Plays back a scripted answer for each POST path over a real loopback connection. The handler
 * records the request, copies the script for its path, and either answers in one piece or hands
 * httplib a provider that streams the body after the handler has returned. Handlers run on server
 * threads, so scripts and requests share a mutex, while the progress counters and the stop flag
 * are atomic.
 */
#include "support/fake_sse_server.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/server_thread.hpp"

namespace quorva::testing {

// The loop is declared after the server, so it is destroyed first, while the server it was started
// with still exists.
struct FakeSseServer::Impl {
  httplib::Server server;
  ServerThread loop;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::map<std::string, SseScript> scripts;
  std::vector<Request> requests;

  // Sleeps in small steps so that shutting the server down never waits long on a stalled answer.
  void pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

FakeSseServer::FakeSseServer() : impl_(std::make_unique<Impl>()) {
  // A write to a client that has gone must fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  Impl* impl = impl_.get();
  impl->server.Post(".*", [this, impl](const httplib::Request& req, httplib::Response& res) {
    SseScript s;
    bool known = false;
    {
      std::lock_guard lk(impl->mutex);
      Request r{req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      // Recorded before the script lookup, so a request to an unscripted path shows up in
      // requests() too.
      impl->requests.push_back(std::move(r));
      if (auto it = impl->scripts.find(req.path); it != impl->scripts.end()) {
        // A copy, so the mutex is free during the delays and a later script() call does not change
        // an answer under way.
        s = it->second;
        known = true;
      }
    }
    if (!known) {
      res.status = 404;
      res.set_content(R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})",
                      "application/json; charset=utf-8");
      finished_.fetch_add(1);
      return;
    }
    impl->pause(s.head_delay);
    res.status = s.status;
    if (s.status < 200 || s.status > 299) {
      res.set_content(s.body, s.content_type);
      finished_.fetch_add(1);
      return;
    }
    res.set_header("X-Accel-Buffering", "no");
    // The provider captures the script by value because the handler's local is gone by the time
    // the body is streamed. It sends the whole body in one call; returning false makes httplib
    // drop the connection without the closing chunk.
    res.set_chunked_content_provider(
        s.content_type,
        [this, impl, s](std::size_t, httplib::DataSink& sink) {
          auto put = [&](const std::string& piece) {
            impl->pause(s.chunk_delay);
            // Checked after the pause, which a shutdown cuts short, so that a stream ended by the
            // shutdown is not counted as abandoned.
            if (impl->stopping.load()) return false;
            if (!sink.write(piece.data(), piece.size())) {
              abandoned_.fetch_add(1);
              return false;
            }
            pieces_sent_.fetch_add(1);
            return true;
          };
          for (const auto& piece : s.chunks)
            if (!put(piece)) return false;
          if (s.generator) {
            // The index starts at 0 whatever `chunks` held: a generator that first returns nothing
            // for 3 adds three pieces.
            for (std::size_t i = 0;; ++i) {
              auto piece = s.generator(i);
              if (!piece) break;
              if (!put(*piece)) return false;
            }
          }
          impl->pause(s.stall_after);
          // Leaves before sink.done(), so the client sees the connection end inside an unfinished
          // chunked body.
          if (s.cut_after) return false;
          sink.done();
          return true;
        },
        [this](bool) { finished_.fetch_add(1); });
  });
  // Bound before the loop starts, so port() is valid as soon as the constructor returns.
  const int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake SSE server: cannot bind a loopback port");
  port_ = static_cast<std::uint16_t>(port);
  impl->loop.start(impl->server);
}

// The flag goes first, so paused handlers wake within a step or so. The loop must stop in this
// body: the counters the handlers write are declared after impl_ and are destroyed before it.
FakeSseServer::~FakeSseServer() {
  impl_->stopping.store(true);
  impl_->loop.stop();
}

void FakeSseServer::script(const std::string& path, SseScript s) {
  std::lock_guard lk(impl_->mutex);
  impl_->scripts[path] = std::move(s);
}

std::vector<FakeSseServer::Request> FakeSseServer::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->requests;
}

std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorva::testing
