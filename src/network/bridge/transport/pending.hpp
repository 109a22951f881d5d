#pragma once
// The connections of one bridge server that are accepted but not yet admitted. There are at most
// `max_unauthenticated` of them, and at most `max_unauthenticated_per_address` from one source address:
// a further connection from an address at its cap is refused. When the whole table is taken, a pending
// connection of the address holding the most places is closed to make room, so a host that floods the port
// only ever displaces itself and a phone can always get in: the least advanced in its handshake, then the
// oldest (many addresses holding one place each cannot push out a phone that is already mid-handshake).
//
// What was turned away is counted, not logged per connection: one line per report interval at most.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorva::network::bridge::transport {

struct PendingLimits {
  std::size_t total = 64;
  std::size_t per_address = 4;
  std::chrono::milliseconds report_interval{std::chrono::seconds(10)};
};

// What happened to the connections closed over the caps since the last report.
struct PendingReport {
  std::uint64_t refused = 0;      // over the per-address cap
  std::uint64_t evicted = 0;      // closed to make room for a newer connection
  std::uint64_t idle_closed = 0;  // sent no byte within the first-byte time-out
  std::string top_address;        // the address with the most of these
  std::uint64_t top_count = 0;
};

class PendingTable;

// One connection's place in the table, given back when released or dropped. Eviction reaches the
// connection through its socket on its own executor, while the connection has attached it.
class PendingPlace {
 public:
  PendingPlace() = default;
  PendingPlace(PendingPlace&& other) noexcept;
  PendingPlace& operator=(PendingPlace&& other) noexcept;
  PendingPlace(const PendingPlace&) = delete;
  PendingPlace& operator=(const PendingPlace&) = delete;
  ~PendingPlace();

  // Called on the connection's executor, with the socket that eviction closes. False when the place was
  // already taken back (the connection is to end at once).
  bool attach(boost::asio::ip::tcp::socket& socket);
  // Whether the table closed this connection to make room.
  bool evicted() const;
  // How far the handshake has got (0: nothing received; 1: a first byte; 2: the first message; 3: the reply
  // sent). Among the connections that may give way, the least advanced goes first.
  void advance(int stage);
  // The connection sent no byte in time: counted in the next report. Gives the place back.
  void closed_idle();
  void release();

 private:
  friend class PendingTable;
  struct Link;
  PendingPlace(std::shared_ptr<PendingTable> table, std::shared_ptr<Link> link);

  std::shared_ptr<PendingTable> table_;
  std::shared_ptr<Link> link_;
};

class PendingTable : public std::enable_shared_from_this<PendingTable> {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes one report line; the table calls it on `executor` at most once per interval.
  using Reporter = std::function<void(const PendingReport&)>;
  // The time the report interval is measured on (the steady clock unless a test gives its own).
  using Now = std::function<Clock::time_point()>;

  static std::shared_ptr<PendingTable> make(PendingLimits limits, boost::asio::any_io_executor executor,
                                            Reporter reporter = {}, Now now = {});

  // A place for a new connection from `address` that will run on `connection_executor`, or none when the
  // address is at its cap.
  std::optional<PendingPlace> admit(const boost::asio::ip::address& address,
                                    boost::asio::any_io_executor connection_executor);

  std::size_t size() const;
  std::size_t count_of(const boost::asio::ip::address& address) const;

  // The counts not yet reported, taken (for the report timer and for tests).
  PendingReport take_report();

 private:
  friend class PendingPlace;
  struct Entry;
  PendingTable(PendingLimits limits, boost::asio::any_io_executor executor, Reporter reporter, Now now);

  void drop(const std::shared_ptr<PendingPlace::Link>& link);
  void note_locked(const boost::asio::ip::address& address, std::uint64_t PendingReport::*what);
  void schedule_report_locked();

  const PendingLimits limits_;
  boost::asio::any_io_executor executor_;
  Reporter reporter_;
  Now now_;
  mutable std::mutex mutex_;
  std::uint64_t next_serial_ = 0;
  // Per address, its pending connections by serial (the oldest first).
  std::map<boost::asio::ip::address, std::map<std::uint64_t, std::shared_ptr<PendingPlace::Link>>> by_address_;
  std::size_t size_ = 0;
  PendingReport unreported_;
  std::map<boost::asio::ip::address, std::uint64_t> unreported_by_address_;
  bool report_scheduled_ = false;
  // None until the first report: the first refusal is then reported at once, whatever the clock reads (the
  // steady clock starts near zero at boot, so a zero "last report" would hold it back on a fresh machine).
  std::optional<Clock::time_point> last_report_;
};

}  // namespace quorva::network::bridge::transport
