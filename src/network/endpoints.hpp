#pragma once
// The bridge's long time-outs and limits (its port is a setting). Production uses the defaults; tests pass a
// record with short values.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorva::network {

struct Endpoints {
  // A phone has this long from the accept to its first handshake message; an idle socket is then dropped
  // and counts as one failed handshake, so unauthenticated sockets cannot pile up.
  std::chrono::milliseconds handshake_deadline{std::chrono::seconds(30)};
  // A connection that has sent no byte this long after its accept is dropped (a failed handshake).
  std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(5)};
  // At most this many strangers' connections may be between accept and admission. When all are taken, the
  // least advanced, then the oldest, pending connection of the address holding the most is closed to make
  // room, so no one host can hold the door. A phone, holding one place, gives way only when no address holds
  // more, so the table is larger than the crowds of addresses it is to withstand (a pending connection is
  // cheap: a descriptor and a few KiB). The bridge raises its soft descriptor limit for it, and makes the
  // table smaller where the hard limit has no room.
  std::size_t max_unauthenticated = 1024;
  // And at most this many from one source address (beside a known address's own places, below); further
  // ones from it are closed at once.
  std::size_t max_unauthenticated_per_address = 4;
  // The connections closed over those caps are logged as counts, at most one line per this interval.
  std::chrono::milliseconds pending_report_interval{std::chrono::seconds(10)};
  // An address from which phones proved their keys holds a place of its own for each of them (up to the
  // paired-phone limit), which strangers never take, for this long after the last proof: at most
  // `known_per_phone` addresses per phone and `known_addresses` in all.
  std::chrono::milliseconds known_address_for{std::chrono::hours(24)};
  std::size_t known_addresses = 32;
  std::size_t known_per_phone = 2;
  // After a failed accept (out of descriptors, say) the listener rests before it tries again.
  std::chrono::milliseconds accept_retry_pause{100};
  // Stopping the server: each accept task gets this long to end, then is aborted and given this much more.
  std::chrono::milliseconds accept_stop_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds accept_abort_wait{std::chrono::seconds(1)};

  // TCP keep-alive of accepted connections.
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{10};

  // A session ends with "session_expired" at the first frame past either limit.
  std::uint64_t session_max_frames = 1'000'000;
  std::chrono::seconds session_max_age{std::chrono::hours(8)};
  // How long a closing session keeps writing what is already queued for the phone ("session_expired"
  // included) before it closes the socket regardless.
  std::chrono::milliseconds session_drain_wait{std::chrono::seconds(5)};
  // How long the desktop waits for the sessions of one device to end after asking them to close.
  std::chrono::milliseconds session_close_wait{std::chrono::seconds(5)};

  // Image jobs of the phones. A generation is given up after this long (the runner is stopped and its
  // output wiped).
  std::chrono::milliseconds image_job_limit{std::chrono::seconds(900)};
  // A prompt composition waits this long, polling, for the image jobs that may hold the language model
  // stopped.
  std::chrono::milliseconds compose_swap_wait{std::chrono::seconds(90)};
  std::chrono::milliseconds compose_swap_poll{250};
  // An owned job record idle this long whose owner is no longer paired is dropped at a status query.
  std::chrono::milliseconds orphan_image_job_age{std::chrono::seconds(300)};
  // Each frame of an image delivery waits at most this long for room in the phone's queue; a phone that
  // stops reading loses the delivery (the finished record stays for a status query).
  std::chrono::milliseconds image_delivery_push_limit{std::chrono::seconds(30)};
  // Finished and failed job records expire this long after their last touch, and the image bytes they hold
  // together are capped (oldest finished first).
  std::chrono::milliseconds finished_image_job_expiry{std::chrono::minutes(30)};
  std::uint64_t finished_image_bytes_cap = 256ULL << 20;
};

}  // namespace quorva::network
