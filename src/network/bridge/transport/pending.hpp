#pragma once
// The connections of one bridge server that are accepted but not yet admitted. At most
// `max_unauthenticated_per_address` strangers' places go to one source address: a further connection from
// an address at its cap (and past its own places, below) is refused. Strangers share `max_unauthenticated` places; when all are taken, a pending connection
// of the address holding the most of them is closed to make room, so a host that floods the port only ever
// displaces itself: the least advanced in its handshake, then the oldest. A phone holds one place; it can
// only be chosen while no other address holds more, so the table is made larger than any crowd of
// addresses it is meant to withstand (docs/DEVELOPMENT.md, "A crowd at the bridge port").
//
// An address from which phones proved their keys recently (each its first encrypted frame decrypted) is
// known: it keeps every such phone's key, up to `phones_per_address` (the paired-phone limit), and has one
// place of its own for each, which strangers elsewhere never take and which never gives way. Its further
// connections take strangers' places within the same cap of `per_address` as any address, so phones that
// share an address (a router, a carrier's shared address) all get in when they reconnect at once, and a
// stranger behind that address holds at most the phones' places and its `per_address`. Known addresses are
// few: a phone key keeps at most `known_per_phone` addresses, the table `known_addresses` in all, each kept
// for `known_for` after its last proof; so own places number at most `known_addresses` ×
// `phones_per_address`.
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
#include <set>
#include <string>

namespace quorva::network::bridge::transport {

struct PendingLimits {
  std::size_t total = 64;  // strangers' places
  std::size_t per_address = 4;  // strangers' places of one address
  std::chrono::milliseconds report_interval{std::chrono::seconds(10)};
  std::size_t known_addresses = 32;
  std::size_t known_per_phone = 2;
  std::size_t phones_per_address = 8;  // the paired-phone limit: an address's own places at most
  std::chrono::milliseconds known_for{std::chrono::hours(24)};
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
  // Whether the connection holds one of a known address's own places.
  bool reserved() const;
  // The table, for recognising the address once the phone has proved its key (after the place is given
  // back).
  std::weak_ptr<PendingTable> table() const { return table_; }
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

  // A place for a new connection from `address` that will run on `connection_executor`: one of the
  // address's own while it has one free, else a stranger's; none when the address is at its cap.
  std::optional<PendingPlace> admit(const boost::asio::ip::address& address,
                                    boost::asio::any_io_executor connection_executor);

  // A phone holding `phone_key` (its fingerprint, say) proved it from `address`: the address is known from
  // now on, with a place of its own for this phone beside those of the other phones proven there. Past
  // `known_per_phone`, the phone's least recent address forgets it; past `phones_per_address`, the address
  // forgets its least recent phone; past `known_addresses`, the least recent address is forgotten.
  void recognise(const boost::asio::ip::address& address, const std::string& phone_key);
  bool known(const boost::asio::ip::address& address) const;

  // The strangers' places taken; the places of one address (its own included).
  std::size_t size() const;
  std::size_t count_of(const boost::asio::ip::address& address) const;

  // The counts not yet reported, taken (for the report timer and for tests).
  PendingReport take_report();

 private:
  friend class PendingPlace;
  PendingTable(PendingLimits limits, boost::asio::any_io_executor executor, Reporter reporter, Now now);

  // Each address's places: those among the strangers' and those of its own (while known).
  struct Held {
    std::map<std::uint64_t, std::shared_ptr<PendingPlace::Link>> strangers;  // by serial: the oldest first
    std::map<std::uint64_t, std::shared_ptr<PendingPlace::Link>> reserved;
    std::size_t total() const { return strangers.size() + reserved.size(); }
  };
  struct Known {
    std::map<std::string, Clock::time_point> phones;  // each phone key proven here, at its latest proof
    Clock::time_point at;                             // the latest proof of any
  };

  void drop(const std::shared_ptr<PendingPlace::Link>& link);
  // The address's own places (one per phone proven there); none once it is no longer known.
  std::size_t own_places_locked(const boost::asio::ip::address& address, Clock::time_point now);
  void forget_expired_locked(Clock::time_point now);
  // The stranger to close for a newcomer: the least advanced, then the oldest, of the addresses holding the
  // most strangers' places. Taken out of the table.
  std::shared_ptr<PendingPlace::Link> evict_locked();
  void count_strangers_locked(const boost::asio::ip::address& address, std::size_t before, std::size_t after);
  void note_locked(const boost::asio::ip::address& address, std::uint64_t PendingReport::*what);
  void schedule_report_locked();

  const PendingLimits limits_;
  boost::asio::any_io_executor executor_;
  Reporter reporter_;
  Now now_;
  mutable std::mutex mutex_;
  std::uint64_t next_serial_ = 0;
  std::map<boost::asio::ip::address, Held> by_address_;
  // The addresses by how many strangers' places they hold (1 and up), to find who gives way.
  std::map<std::size_t, std::set<boost::asio::ip::address>> by_strangers_count_;
  std::size_t size_ = 0;  // strangers' places
  std::size_t reserved_size_ = 0;
  std::map<boost::asio::ip::address, Known> known_;
  PendingReport unreported_;
  std::map<boost::asio::ip::address, std::uint64_t> unreported_by_address_;
  bool report_scheduled_ = false;
  // None until the first report: the first refusal is then reported at once, whatever the clock reads (the
  // steady clock starts near zero at boot, so a zero "last report" would hold it back on a fresh machine).
  std::optional<Clock::time_point> last_report_;
};

}  // namespace quorva::network::bridge::transport
