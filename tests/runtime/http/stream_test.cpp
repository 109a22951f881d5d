/*
 * Checks the streaming calls against a scripted local server, with Recorder as the handler that
 * notes what it is given. A stream reports its head, then passes body pieces to on_body, and
 * finishes with one on_end that carries the head, any error and the kept part of an error body.
 * The tests steer a running stream through the `hold` and `drop` flags and wait for its end with
 * wait_end(). A script must be set on the server before the stream that asks for it starts.
 */
#include "runtime/http/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "support/fake_sse_server.hpp"

namespace quorva::runtime::http {
namespace {

using namespace std::chrono_literals;

// Records everything; blocks in on_body while `hold` is set; gives up once `drop` is set.
class Recorder final : public StreamHandler {
 public:
  // The flags are atomic because the test thread changes them while the transfer is running.
  std::atomic<bool> hold{false};
  std::atomic<bool> drop{false};
  std::atomic<std::size_t> polls{0};

  void on_head(const Head& head) override {
    std::lock_guard lock(mutex_);
    heads_.push_back(head.status);
  }
  bool on_body(std::string_view bytes) override {
    {
      // The bytes are stored before the wait below, so a test can see that data came while the
      // reader is blocked. The lock ends with this block, otherwise body() would hang during the
      // hold.
      std::lock_guard lock(mutex_);
      body_.append(bytes);
    }
    while (hold && !drop) std::this_thread::sleep_for(1ms);
    // False tells the stream to stop. It is also what a held call returns once `drop` is set.
    return !drop;
  }
  // Asked between pieces of data too, which is how a silent stream learns that its reader has
  // gone.
  bool abandoned() override {
    ++polls;
    return drop.load();
  }
  // A promise can be fulfilled once, so a second on_end would throw.
  void on_end(StreamEnd end) override { ended_.set_value(std::move(end)); }

  StreamEnd wait_end() {
    // The future can be taken once, so wait_end() is good for a single call per Recorder. The 20 s
    // limit keeps a lost on_end from blocking the run.
    auto f = ended_.get_future();
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("stream never ended");
    return f.get();
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  std::vector<long> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Guards `body_` and `heads_`. The readers return copies, so nothing refers to them outside the
  // lock.
  std::mutex mutex_;
  std::string body_;
  std::vector<long> heads_;
  std::promise<StreamEnd> ended_;
};

class HttpStream : public ::testing::Test {
 protected:
  StreamRequest request(const std::string& path) const {
    return StreamRequest{"http://127.0.0.1:" + std::to_string(server_.port()) + path, std::string("{}"),
                         {"Content-Type: application/json"}};
  }
  static Options options() {
    Options o;
    o.connect_timeout = 5s;
    o.total_timeout = 30s;
    o.follow_redirects = false;
    o.allow_loopback_http = true;
    return o;
  }
  testing::FakeSseServer server_;
};

TEST_F(HttpStream, BodyReachesTheHandlerInOrderAndEndsClean) {
  testing::SseScript s;
  s.chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
  server_.script("/s", s);
  auto h = std::make_shared<Recorder>();
  // Returns while the stream is still running, hence the shared handler and the wait for its end.
  ASSERT_TRUE(start_stream(request("/s"), options(), h));
  const auto end = h->wait_end();
  ASSERT_TRUE(end.head);
  EXPECT_EQ(end.head->status, 200);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(h->body(), "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_EQ(h->heads(), std::vector<long>{200});
  EXPECT_FALSE(server_.requests().at(0).headers.contains("Expect"));
}

TEST_F(HttpStream, ErrorBodiesAreKeptUpToTheirCap) {
  struct Case {
    const char* label;
    std::size_t size;
    std::size_t kept;
  } cases[] = {
      {"small", 20, 20},
      {"at the cap", kStreamErrorBodyCap, kStreamErrorBodyCap},
      {"over the cap", kStreamErrorBodyCap + 4096, kStreamErrorBodyCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::SseScript s;
    s.status = 500;
    s.content_type = "application/json";
    s.body = std::string(c.size, 'e');
    server_.script("/e", s);
    Recorder h;
    run_stream(request("/e"), options(), h);
    const auto end = h.wait_end();
    ASSERT_TRUE(end.head);
    EXPECT_EQ(end.head->status, 500);
    EXPECT_EQ(end.error_body.size(), c.kept);
    EXPECT_FALSE(end.error) << end.error->text();
    // The body of an error answer goes into StreamEnd and not to on_body, so a reader does not
    // take it for stream data.
    EXPECT_TRUE(h.body().empty());
  }
}

TEST_F(HttpStream, AbandoningASilentStreamEndsIt) {
  testing::SseScript s;
  s.chunks = {"data: first\n\n"};
  s.stall_after = 20s;
  server_.script("/s", s);
  auto h = std::make_shared<Recorder>();
  ASSERT_TRUE(start_stream(request("/s"), options(), h));
  ASSERT_TRUE(testing::eventually([&] { return !h->body().empty(); }, 10s));
  // Taken before `drop` is set, so a higher count at the end shows that a poll came afterwards.
  const auto polls = h->polls.load();
  h->drop = true;
  const auto end = h->wait_end();
  EXPECT_FALSE(end.error);  // the reader's own choice is no failure
  // Noticed while the server said nothing: only the poll can have seen it.
  EXPECT_GT(h->polls.load(), polls);
}

TEST_F(HttpStream, ABlockedReaderHoldsTheTransferAndDroppingItEndsIt) {
  testing::SseScript s;
  s.generator = [](std::size_t i) -> std::optional<std::string> {
    // Pieces 0 to 100,000 of 1024 bytes make about 102 MB, far more than socket buffers hold.
    if (i > 100'000) return std::nullopt;
    return std::string(1024, 'g');
  };
  server_.script("/s", s);
  auto h = std::make_shared<Recorder>();
  // Set before the start, so the very first on_body call blocks.
  h->hold = true;
  ASSERT_TRUE(start_stream(request("/s"), options(), h));
  ASSERT_TRUE(testing::eventually([&] { return !h->body().empty(); }, 10s));
  // The server cannot get far ahead of a reader that takes nothing: socket buffers only.
  std::this_thread::sleep_for(300ms);
  // 20,000 pieces are about 20 MB, a generous bound for buffers, yet only a fifth of what an
  // unhindered transfer would send.
  EXPECT_LT(server_.pieces_sent(), 20'000u);
  h->drop = true;
  const auto end = h->wait_end();
  EXPECT_FALSE(end.error);
  // The server notices the closed connection some time after the client's end, so this is polled.
  EXPECT_TRUE(testing::eventually([&] { return server_.streams_abandoned() == 1; }, 10s));
}

TEST_F(HttpStream, FailuresOfTheTransportAreReported) {
  testing::SseScript s;
  s.chunks = {"data: 1\n\n"};
  // The connection breaks after the head and one piece, so the end carries both a head and an
  // error.
  s.cut_after = true;
  server_.script("/cut", s);
  Recorder cut;
  run_stream(request("/cut"), options(), cut);
  auto end = cut.wait_end();
  ASSERT_TRUE(end.head);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->kind, Error::Kind::transport);

  Recorder refused;
  StreamRequest nowhere = request("/x");
  nowhere.url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  run_stream(nowhere, options(), refused);
  end = refused.wait_end();
  // No connection was made, so there is no head, unlike in the cut stream above.
  EXPECT_FALSE(end.head);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->kind, Error::Kind::connect);
}

}  // namespace
}  // namespace quorva::runtime::http
