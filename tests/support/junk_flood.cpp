/*
 * Opens rounds of misbehaving loopback connections against one port and tallies how they end;
 * beside that it measures chat latency, descriptors and memory. run_junk_flood picks a kind and a
 * source address for each connection and spawns a one_connection coroutine on the round's
 * io_context. The coroutines share one JunkFloodStats, which must outlive the call. A round has to
 * finish before the next one starts.
 */
#include "support/junk_flood.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_phone.hpp"

namespace quorva::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

enum class Junk { bytes, wrong_key_handshake, half_frame, oversized_head, silent };

// The length prefix of a frame, four bytes with the highest first: 113 gives 00 00 00 71, and 4
// MiB gives 00 40 00 00.
std::string head(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string payload_of(Junk kind, std::mt19937& rng) {
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  switch (kind) {
    case Junk::bytes: return random_bytes(1 + rng() % 2048);
    // The announced length matches what follows, so this is a whole frame whose content is random.
    case Junk::wrong_key_handshake: return head(96 + 17) + random_bytes(96 + 17);
    // Announces the largest frame the desktop takes, then sends a little of it.
    case Junk::half_frame: return head(4 * 1024 * 1024) + random_bytes(90);
    case Junk::oversized_head: return head(0x7FFFFFF0) + random_bytes(64);
    case Junk::silent: return {};
  }
  return {};
}

// The payload is taken by value so that it lives in the coroutine frame across each suspension,
// while stats is only referenced. A failure to open, bind or connect leaves the connection in
// `attempted` alone.
asio::awaitable<void> one_connection(tcp::endpoint desktop, asio::ip::address_v4 source, Junk kind,
                                     std::string payload, std::chrono::milliseconds cap,
                                     std::chrono::milliseconds turned_away_within, bool own_address,
                                     JunkFloodStats& stats) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  ++stats.attempted;
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return;
  auto [connect_error] = co_await socket.async_connect(desktop, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return;
  ++stats.connected;
  const auto start = std::chrono::steady_clock::now();
  if (!payload.empty()) {
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    (void)written;
    // A failed write counts as a close by the desktop, and such a connection adds nothing to the
    // stall figures.
    if (write_error) {
      ++stats.closed_by_desktop;
      co_return;
    }
  }
  // Waits for the desktop's close; the timer gives up at the cap.
  asio::steady_timer timer(ex, cap);
  bool timed_out = false;
  // An expiry cancels the socket, which makes a pending read complete with an error and so ends
  // the loop below. A cancelled wait arrives with an error set and is ignored.
  timer.async_wait([&](const boost::system::error_code& e) {
    if (!e) {
      timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::array<char, 4096> sink{};
  for (;;) {
    // Whatever the desktop sends is thrown away; the end of the stream is reported as an error
    // too, so it also leaves the loop.
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (read_error) break;
  }
  timer.cancel();
  // A time-out and a close both show up as a read error, so the flag tells them apart.
  if (timed_out) {
    ++stats.hung;
  } else {
    ++stats.closed_by_desktop;
    // Stalls are measured only for the two kinds that leave the desktop waiting for bytes that
    // never come. Hung connections do not enter longest_stall_ms.
    if (kind == Junk::silent || kind == Junk::half_frame) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
      // A repeated address may be turned away by the rate limit instead; only the others count here.
      if (own_address && ms < turned_away_within.count()) ++stats.turned_away;
      auto seen = stats.longest_stall_ms.load();
      // Keeps the maximum without a lock: a failed exchange reloads `seen`, and the loop ends once
      // our value is stored or a value at least as large is already there.
      while (ms > seen && !stats.longest_stall_ms.compare_exchange_weak(seen, ms)) {
      }
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

std::string JunkFloodStats::summary() const {
  return "attempted " + std::to_string(attempted.load()) + ", connected " + std::to_string(connected.load()) +
         ", closed by the desktop " + std::to_string(closed_by_desktop.load()) + ", hung " +
         std::to_string(hung.load()) + ", silent or half-sent ones turned away at once " +
         std::to_string(turned_away.load()) + ", longest stall " + std::to_string(longest_stall_ms.load()) + " ms";
}

void run_junk_flood(const JunkFloodOptions& options, JunkFloodStats& stats) {
  // The fixed seed makes the payloads the same on every run with the same options.
  std::mt19937 rng(12345);
  const tcp::endpoint desktop(asio::ip::make_address_v4("127.0.0.1"), options.port);
  // Counts on across rounds, so the mix and the source addresses continue where the last round
  // stopped.
  int serial = 0;
  for (int round = 0; round < options.rounds; ++round) {
    asio::io_context io;
    for (int i = 0; i < options.per_round; ++i, ++serial) {
      // Seven in ten hold their socket (silent or half a frame), more than the desktop admits at once.
      static constexpr Junk kMix[10] = {Junk::silent,     Junk::silent,     Junk::silent,     Junk::silent,
                                        Junk::half_frame, Junk::half_frame, Junk::half_frame, Junk::bytes,
                                        Junk::wrong_key_handshake, Junk::oversized_head};
      // With 100 connections in a round this gives 40 silent, 30 half frames and 10 of each other
      // kind.
      const auto kind = kMix[serial % 10];
      // Every eighth from one of four repeated addresses, the rest each from its own.
      const auto source = serial % 8 == 0
                              ? asio::ip::make_address_v4("127.2.0." + std::to_string(1 + serial / 8 % 4))
                              : asio::ip::make_address_v4(0x7F010000u + 1u + static_cast<std::uint32_t>(serial));
      asio::co_spawn(io,
                     one_connection(desktop, source, kind, payload_of(kind, rng), options.close_cap,
                                    options.turned_away_within, serial % 8 != 0, stats),
                     asio::detached);
    }
    // Runs on the calling thread and returns when the round's coroutines have finished and no work
    // is left.
    io.run();
  }
}

bool timed_chat(TestPhone& phone, const std::string& request_id, int tokens, std::vector<double>& latencies_us) {
  using nlohmann::json;
  const json frame = {{"type", "generate"}, {"request_id", request_id}, {"v", 2},
                      {"sampling", {{"max_tokens", tokens}}},
                      {"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
  if (!phone.send_json(frame)) return false;
  int seen = 0;
  for (;;) {
    auto f = phone.read_json(std::chrono::seconds(30));
    // The 30 seconds apply to each frame, not to the whole chat. Latencies appended before a
    // failure stay in the vector.
    if (!f) return false;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds on the monotonic clock, which processes on one machine share, so it can be
    // compared with the stamp in the token.
    const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
    // Broadcasts (the director status, say) carry a null request id.
    const auto text = [&](const char* key) {
      const auto it = f->find(key);
      return it != f->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("request_id") != request_id) continue;
    const auto type = text("type");
    // A "done" that comes after too few or too many tokens is a failure as well.
    if (type == "done") return seen == tokens;
    if (type != "token") return false;
    ++seen;
    // The token's text is the stamp itself, in decimal nanoseconds: a stamp of 5000000000 read at
    // 5000250000 gives 250 microseconds. Text that is not a number makes stoll throw.
    latencies_us.push_back(static_cast<double>(now - std::stoll((*f)["delta"].get<std::string>())) / 1000.0);
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Takes the value at index p times the count, capped at the last: of 10 values, 0.5 picks index
  // 5 and 1.0 picks index 9.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The descriptor that reads the directory is itself listed, so compare two results rather than
  // trusting one as exact.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The first two fields are total and resident size in pages: 2560 resident pages of 4096 bytes
  // make 10485760 bytes.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quorva::testing
