#pragma once
// A loopback flood of connections that never become phones: junk bytes, first handshake messages made for no
// key, half-sent frames, frames announcing more than the limit, and sockets that connect and say nothing.
// Connections come in rounds, all of a round at once, each from its own loopback address (127.1.x.y) so the
// handshake rate limit sees many peers, plus a few repeated addresses (127.2.0.x) that run into its
// cooldown. Every connection waits for the desktop to close it, up to a cap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorva::testing {

class TestPhone;

struct JunkFloodOptions {
  std::uint16_t port = 0;  // the bridge on 127.0.0.1
  int rounds = 10;
  int per_round = 100;
  // How long a connection waits for the desktop to close it before it gives up (and counts as hung).
  std::chrono::milliseconds close_cap{std::chrono::seconds(10)};
  // A silent or half-sent connection closed sooner than this was turned away, not timed out.
  std::chrono::milliseconds turned_away_within{std::chrono::milliseconds(300)};
};

struct JunkFloodStats {
  std::atomic<int> attempted{0};
  std::atomic<int> connected{0};
  std::atomic<int> closed_by_desktop{0};
  std::atomic<int> hung{0};  // still open at the cap
  std::atomic<int> turned_away{0};
  // The longest a silent or half-sent connection stayed open, in milliseconds.
  std::atomic<std::int64_t> longest_stall_ms{0};

  std::string summary() const;
};

// Runs the flood to its end on threads of its own; returns when every connection is closed.
void run_junk_flood(const JunkFloodOptions& options, JunkFloodStats& stats);

// One chat of `tokens` tokens from a stand-in llama-server that stamps each token with its CLOCK_MONOTONIC
// write time (QUORVA_STANDIN_TOKEN_CLOCK=1). Appends per token the time from that write to the decrypted
// frame here, in microseconds. False unless every token and the "done" arrived.
bool timed_chat(TestPhone& phone, const std::string& request_id, int tokens, std::vector<double>& latencies_us);

double percentile(std::vector<double> values, double p);

// This process's open descriptors and resident memory.
std::size_t open_descriptors();
std::size_t resident_bytes();

}  // namespace quorva::testing
