#pragma once
// A loopback HTTP server for the HTTP layer's own tests:
//   GET  /hop/<n>        302 to /hop/<n-1>; /hop/0 answers "arrived"
//   GET  /to?url=<u>     302 to <u>
//   GET  /bytes/<n>      n bytes with a Content-Length
//   GET  /chunked/<n>    n bytes, chunked, no length
//   GET  /file           file() (Range honoured by the server library)
//   GET  /status/<n>     status n, body "nope"
//   GET  /stall          1000 bytes, then silence until the server stops (or a minute passes)
// Every request's path and headers are recorded.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorva::testing {

class HttpTestServer {
 public:
  struct Seen {
    std::string path;
    httplib::Headers headers;
  };

  HttpTestServer() {
    for (int i = 0; i < 4096; ++i) file_.push_back(static_cast<char>('a' + i % 26));
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.path, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1].str());
      if (n == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    });
    server_.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("url"), 302);
    });
    server_.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "application/octet-stream");
    });
    server_.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::stoul(req.matches[1].str());
      res.set_chunked_content_provider("application/octet-stream", [n](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= n) {
          sink.done();
          return true;
        }
        const std::string piece(std::min<std::size_t>(1000, n - offset), 'x');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    server_.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(file_, "application/octet-stream");
    });
    server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1].str());
      res.set_content("nope", "text/plain");
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100'000, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   const std::string piece(1000, 's');
                                   return sink.write(piece.data(), piece.size());
                                 }
                                 const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                                 while (!stopping_ && std::chrono::steady_clock::now() < until)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 return false;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the loop runs is lost and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~HttpTestServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& file() const { return file_; }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string file_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace quorva::testing
