// The streaming path of a chat generation: request, response head, line framing, event parsing and the
// token channel, read by a coroutine as the bridge reads it. A local server answers every request with
// 10,000 chat chunks as fast as it can write them. Reports the time from the call to the first token and the
// time per token of the whole stream (target: well under 1 ms per token).
// area: llm

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "llm/server/supervisor.hpp"
#include "runtime/io_runtime.hpp"
#include "google_figures.hpp"

namespace {

using namespace quorva;
using Clock = std::chrono::steady_clock;

// Both ends use this count: the server writes this many content chunks, and the benchmark rejects
// a run that yields another number of tokens.
constexpr std::size_t kTokens = 10'000;

// Frames one piece for HTTP chunked transfer: the length in hexadecimal, a line break, the bytes,
// a line break. The 14 bytes of "data: [DONE]\n\n" become "e\r\n", the text and "\r\n". A 64-bit
// length needs at most 16 digits, so the buffer has room to spare.
std::string chunked(const std::string& piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

// Answers each connection's one request with the whole prepared stream in as few writes as the socket takes.
class BurstServer {
 public:
  // Builds the whole response before any client can connect, so that JSON work on the server side
  // stays out of the measured time. The socket is already listening and the port known when the
  // constructor returns.
  BurstServer() {
    std::string body;
    for (std::size_t i = 0; i < kTokens; ++i) {
      // The extra brace level around "index", "delta" and "finish_reason" makes "choices" an array
      // holding one object.
      nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", " tok" + std::to_string(i)}}},
                                            {"finish_reason", nullptr}}}},
                              {"created", 1700000000},
                              {"id", "chatcmpl-0123456789abcdef0123456789abcdef"},
                              {"model", "bench"},
                              {"object", "chat.completion.chunk"}};
      body += chunked("data: " + chunk.dump() + "\n\n");
    }
    // The finishing event has an empty delta, so it carries no text and must not add to the token
    // count.
    body += chunked("data: {\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"delta\":{}}]}\n\n");
    body += chunked("data: [DONE]\n\n");
    // A chunk of length zero marks the end of the body.
    body += "0\r\n\r\n";
    response_ =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n" +
        body;

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind takes a free one from the kernel and
    // getsockname reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses fd_ and response_ without a lock; neither is changed
    // again while the thread runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~BurstServer() {
    // The order matters: raise the flag, wait for the thread to leave serve(), and only then close
    // the socket it polls.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to stop_ when no client comes; a plain blocking
      // accept would leave the destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request is taken in first because closing a TCP socket with unread input can reset the
      // connection and cost the client the end of the response.
      read_request(c);
      for (std::size_t off = 0; off < response_.size();) {
        // send may take just part of the buffer, so off moves on by what was accepted.
        // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  // Reads until the head and its declared body have arrived. need stays npos until the blank line
  // is found: a head ending at offset 100 with a length of 50 gives 100 + 4 + 50 = 154 bytes.
  // Without a length header the body counts as empty.
  static void read_request(int c) {
    std::string in;
    char buf[16384];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        const auto cl = in.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line break after the
        // digits.
        if (cl != std::string::npos) length = std::stoul(in.substr(cl + 16));
        need = end + 4 + length;
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string response_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct StreamTimes {
  Clock::duration first_token{};
  Clock::duration total{};
  std::size_t tokens = 0;
};

// Runs one chat and times it. The backend is taken by reference, so the caller must keep it alive
// until the coroutine ends, which the benchmark does by blocking on the future. A call that gives
// no stream returns zeros, seen there as a short stream.
boost::asio::awaitable<StreamTimes> one_stream(llm::LlmBackend& backend) {
  StreamTimes t;
  llm::SamplingConfig s;
  s.temperature = 0.7f;
  s.top_p = 0.9f;
  s.top_k = 40;
  // Above the 10,000 tokens served, so the requested limit is not smaller than the stream.
  s.max_tokens = 16384;
  std::vector<llm::ChatMessage> messages(1);
  messages[0].role = std::string("user");
  messages[0].content = std::string("go");
  const auto start = Clock::now();
  auto rx = co_await backend.generate_chat_stream(std::string("bench"), std::move(messages), s, {});
  if (!rx) co_return t;
  // Two things end the loop: receive() giving nothing, or an item that holds no value.
  while (auto item = co_await rx->receive()) {
    if (!item->has_value()) break;
    // The post-increment compares the old count, so the time is taken for the first token alone.
    if (t.tokens++ == 0) t.first_token = Clock::now() - start;
  }
  t.total = Clock::now() - start;
  co_return t;
}

void BM_ChatStream10k(benchmark::State& state) {
  // Declared before the runtime and the backend, so the server is destroyed after both.
  BurstServer server;
  runtime::IoRuntime rt(2);
  llm::server::supervisor::LlamaServerEndpoint endpoint;
  endpoint.port = server.port();
  llm::server::supervisor::LlamaServerBackend backend(endpoint);

  double first_us = 0;
  double per_token_us = 0;
  std::size_t runs = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto t = boost::asio::co_spawn(rt.executor(), one_stream(backend), boost::asio::use_future).get();
    if (t.tokens != kTokens) {
      state.SkipWithError("stream came back short");
      break;
    }
    first_us += std::chrono::duration<double, std::micro>(t.first_token).count();
    per_token_us += std::chrono::duration<double, std::micro>(t.total).count() / static_cast<double>(t.tokens);
    tokens += t.tokens;
    ++runs;
  }
  // A first run that fails leaves runs at zero, and the averages below would divide by it.
  if (runs == 0) return;
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
  state.counters["first_token_us"] = first_us / static_cast<double>(runs);
  state.counters["per_token_us"] = per_token_us / static_cast<double>(runs);
  std::printf("chat stream of %zu tokens: first token after %.1f us, %.3f us per token (%zu runs)\n", kTokens,
              first_us / static_cast<double>(runs), per_token_us / static_cast<double>(runs), runs);
}
BENCHMARK(BM_ChatStream10k)->Unit(benchmark::kMillisecond)->UseRealTime();
// The initialiser runs during static initialisation, which is how the figures get declared without
// a call from main. The target of 1000 is in microseconds, that is 1 ms.
const bool declared = bench::declare({.run = "BM_ChatStream10k", .name = "llm_stream.per_token",
                                      .counter = "per_token_us", .unit = "us", .target = "<1000"}) &&
                      bench::declare({.run = "BM_ChatStream10k", .name = "llm_stream.first_token",
                                      .counter = "first_token_us", .unit = "us"});

}  // namespace
