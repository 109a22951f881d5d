/*
 * Hands out places to connections whose handshake is still running, and picks one to close when
 * the strangers' places run out. admit() chooses between an address's own place and a stranger's,
 * the returned PendingPlace gives it back through drop(), and recognise() earns an address own
 * places for later connections. The table's mutex guards its maps and counters, while a
 * connection's socket is touched only on that connection's executor, so eviction marks the link
 * under the lock and posts the close. Refusals, evictions and idle closes feed one delayed report.
 */
#include "network/bridge/transport/pending.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>

namespace quorva::network::bridge::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

// Shared by the place, the table and a posted close, so it outlives whichever of them goes first.
// stage and evicted are atomic because the connection and the table use them from different
// threads without a common lock.
struct PendingPlace::Link {
  std::uint64_t serial = 0;
  asio::ip::address address;
  asio::any_io_executor executor;
  // Touched only on `executor`: the connection's socket while it is attached.
  tcp::socket* socket = nullptr;
  std::atomic<bool> evicted{false};
  std::atomic<int> stage{0};
  bool in_table = false;  // under the table's mutex
  bool reserved = false;  // set at admission
};

PendingPlace::PendingPlace(std::shared_ptr<PendingTable> table, std::shared_ptr<Link> link)
    : table_(std::move(table)), link_(std::move(link)) {}

PendingPlace::PendingPlace(PendingPlace&& other) noexcept
    : table_(std::move(other.table_)), link_(std::move(other.link_)) {}

PendingPlace& PendingPlace::operator=(PendingPlace&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back to the table before the new one is taken over. The
    // moved-from object is left with null pointers, so its destructor gives nothing back.
    release();
    table_ = std::move(other.table_);
    link_ = std::move(other.link_);
  }
  return *this;
}

PendingPlace::~PendingPlace() {
  release();
}

bool PendingPlace::attach(tcp::socket& socket) {
  if (!link_) return true;
  // The socket is set before the flag is read. If the posted close ran earlier and found no
  // socket, the flag is already set and this returns false; if it runs later, it finds the socket.
  link_->socket = &socket;
  return !link_->evicted.load();
}

bool PendingPlace::evicted() const {
  return link_ && link_->evicted.load();
}

bool PendingPlace::reserved() const {
  return link_ && link_->reserved;
}

void PendingPlace::advance(int stage) {
  if (link_) link_->stage = stage;
}

void PendingPlace::closed_idle() {
  if (!link_ || !table_) return;
  {
    std::lock_guard lock(table_->mutex_);
    // An evicted connection has already left the table and been counted, so it is not counted
    // again as idle. The lock must end before release(), which takes the same mutex in drop().
    if (link_->in_table) table_->note_locked(link_->address, &PendingReport::idle_closed);
  }
  release();
}

// Must run on the connection's executor while the connection lives, because it clears the socket
// pointer that a posted close reads there. It also lets go of the table, so a caller that wants
// table() afterwards has to fetch it first. A second call does nothing.
void PendingPlace::release() {
  if (link_) {
    link_->socket = nullptr;
    if (table_) table_->drop(link_);
  }
  link_.reset();
  table_.reset();
}

PendingTable::PendingTable(PendingLimits limits, asio::any_io_executor executor, Reporter reporter, Now now)
    : limits_(limits),
      executor_(std::move(executor)),
      reporter_(std::move(reporter)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

std::shared_ptr<PendingTable> PendingTable::make(PendingLimits limits, asio::any_io_executor executor,
                                                 Reporter reporter, Now now) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, since
  // admit() and the report timer use shared_from_this and weak_from_this.
  return std::shared_ptr<PendingTable>(
      new PendingTable(limits, std::move(executor), std::move(reporter), std::move(now)));
}

std::optional<PendingPlace> PendingTable::admit(const asio::ip::address& address,
                                                asio::any_io_executor connection_executor) {
  std::shared_ptr<PendingPlace::Link> victim;
  auto link = std::make_shared<PendingPlace::Link>();
  {
    std::lock_guard lock(mutex_);
    auto found = by_address_.find(address);
    const std::size_t own = own_places_locked(address, now_());
    // An own place is free while fewer are held than phones are known here: with three phones and
    // two own places held, the next connection gets the third and the one after that counts as a
    // stranger.
    const bool reserved = found == by_address_.end() ? own > 0 : found->second.reserved.size() < own;
    if (!reserved && found != by_address_.end() && found->second.strangers.size() >= limits_.per_address) {
      note_locked(address, &PendingReport::refused);
      return std::nullopt;
    }
    link->serial = next_serial_++;
    link->address = address;
    link->executor = connection_executor;
    link->in_table = true;
    link->reserved = reserved;
    // Evicting first keeps the count level: at a total of 64 it drops to 63 and returns to 64
    // below. This can erase the address's own entry, so the entry is looked up afresh afterwards
    // instead of reusing `found`.
    if (!link->reserved && size_ >= limits_.total && size_ > 0) victim = evict_locked();
    auto& held = by_address_[address];
    if (link->reserved) {
      held.reserved.emplace(link->serial, link);
      ++reserved_size_;
    } else {
      const auto before = held.strangers.size();
      held.strangers.emplace(link->serial, link);
      ++size_;
      count_strangers_locked(address, before, before + 1);
    }
  }
  if (victim) {
    // The socket belongs to the victim's executor, so it is closed there. The captured link stays
    // alive even if the connection has ended by then, in which case its socket pointer is null.
    asio::post(victim->executor, [victim] {
      if (victim->socket) {
        boost::system::error_code ignored;
        victim->socket->shutdown(tcp::socket::shutdown_both, ignored);
        victim->socket->close(ignored);
      }
    });
  }
  return PendingPlace(shared_from_this(), std::move(link));
}

std::shared_ptr<PendingPlace::Link> PendingTable::evict_locked() {
  if (by_strangers_count_.empty()) return nullptr;
  std::shared_ptr<PendingPlace::Link> victim;
  std::pair<int, std::uint64_t> best{0, 0};
  // The last bucket holds the addresses with the most strangers' places, several when they tie.
  // Pairs compare by stage first, then serial, so stage 0 with serial 12 goes before stage 1 with
  // serial 9.
  for (const auto& a : by_strangers_count_.rbegin()->second) {
    for (const auto& [serial, entry] : by_address_.at(a).strangers) {
      const std::pair<int, std::uint64_t> rank{entry->stage.load(), serial};
      if (!victim || rank < best) {
        victim = entry;
        best = rank;
      }
    }
  }
  if (!victim) return nullptr;
  auto it = by_address_.find(victim->address);
  const auto before = it->second.strangers.size();
  it->second.strangers.erase(victim->serial);
  --size_;
  count_strangers_locked(victim->address, before, before - 1);
  if (it->second.total() == 0) by_address_.erase(it);
  // With in_table cleared, the connection's later release finds nothing to remove, so no counter
  // is lowered twice.
  victim->in_table = false;
  victim->evicted = true;
  note_locked(victim->address, &PendingReport::evicted);
  return victim;
}

// Moves an address from one count's bucket to another, for instance from 3 to 4. Empty buckets are
// removed, because evict_locked() relies on the last one having addresses in it. The caller holds
// the mutex and passes the count from before its change.
void PendingTable::count_strangers_locked(const asio::ip::address& address, std::size_t before,
                                          std::size_t after) {
  if (before != 0) {
    auto it = by_strangers_count_.find(before);
    it->second.erase(address);
    if (it->second.empty()) by_strangers_count_.erase(it);
  }
  if (after != 0) by_strangers_count_[after].insert(address);
}

void PendingTable::drop(const std::shared_ptr<PendingPlace::Link>& link) {
  std::lock_guard lock(mutex_);
  // Already removed by eviction, which took the counters down itself.
  if (!link->in_table) return;
  link->in_table = false;
  auto it = by_address_.find(link->address);
  if (it == by_address_.end()) return;
  if (link->reserved) {
    if (it->second.reserved.erase(link->serial) != 0) --reserved_size_;
  } else {
    const auto before = it->second.strangers.size();
    if (it->second.strangers.erase(link->serial) != 0) {
      --size_;
      count_strangers_locked(link->address, before, before - 1);
    }
  }
  if (it->second.total() == 0) by_address_.erase(it);
}

std::size_t PendingTable::own_places_locked(const asio::ip::address& address, Clock::time_point now) {
  auto it = known_.find(address);
  if (it == known_.end()) return 0;
  // The age is that of the latest proof by any phone here, so older phones keep their places with
  // it: at 24 hours, one proven 30 hours ago still counts if another followed 10 hours ago.
  if (now - it->second.at > limits_.known_for) {
    known_.erase(it);
    return 0;
  }
  return it->second.phones.size();
}

void PendingTable::forget_expired_locked(Clock::time_point now) {
  std::erase_if(known_, [&](const auto& entry) { return now - entry.second.at > limits_.known_for; });
}

void PendingTable::recognise(const asio::ip::address& address, const std::string& phone_key) {
  // A limit of zero switches recognition off, and the min_element calls below then never meet an
  // empty map.
  if (limits_.known_addresses == 0 || limits_.known_per_phone == 0 || limits_.phones_per_address == 0) return;
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // Expired addresses go first, so they neither use up the phone's limit nor push out a current
  // address.
  forget_expired_locked(now);
  auto here = known_.find(address);
  const bool proven_here = here != known_.end() && here->second.phones.contains(phone_key);
  if (!proven_here) {
    // The least recent of this phone's addresses forgets it (and is forgotten once no phone is left there).
    auto oldest = known_.end();
    std::size_t count = 0;
    for (auto it = known_.begin(); it != known_.end(); ++it) {
      auto phone = it->second.phones.find(phone_key);
      if (phone == it->second.phones.end()) continue;
      ++count;
      // With a limit of two and proofs at A, then B, a proof at C makes A forget the phone. A
      // itself stays known while other phones remain there.
      if (oldest == known_.end() || phone->second < oldest->second.phones.at(phone_key)) oldest = it;
    }
    if (count >= limits_.known_per_phone) {
      oldest->second.phones.erase(phone_key);
      if (oldest->second.phones.empty()) known_.erase(oldest);
    }
    here = known_.find(address);
  }
  if (here == known_.end()) {
    // The least recent address of all gives way.
    if (known_.size() >= limits_.known_addresses) {
      known_.erase(std::ranges::min_element(known_, {}, [](const auto& entry) { return entry.second.at; }));
    }
    here = known_.emplace(address, Known{}).first;
  }
  auto& phones = here->second.phones;
  // Only a phone new to this address displaces another; a repeated proof just refreshes its time.
  if (!proven_here && phones.size() >= limits_.phones_per_address)
    phones.erase(std::ranges::min_element(phones, {}, [](const auto& phone) { return phone.second; }));
  phones[phone_key] = now;
  here->second.at = now;
}

bool PendingTable::known(const asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  auto it = known_.find(address);
  return it != known_.end() && now_() - it->second.at <= limits_.known_for;
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t PendingTable::count_of(const asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.total();
}

void PendingTable::note_locked(const asio::ip::address& address, std::uint64_t PendingReport::*what) {
  // The member pointer selects which counter to raise. The totals stay exact even when the
  // per-address map is full and skips a new address.
  ++(unreported_.*what);
  // Bounded like the table: only addresses seen since the last report, and a flood from many addresses
  // only ever counts them.
  if (unreported_by_address_.size() < 4096 || unreported_by_address_.contains(address))
    ++unreported_by_address_[address];
  schedule_report_locked();
}

void PendingTable::schedule_report_locked() {
  // One timer at most is pending, and later events join its report until take_report() clears the
  // flag.
  if (report_scheduled_ || !reporter_) return;
  report_scheduled_ = true;
  auto delay = Clock::duration::zero();
  if (last_report_) {
    const auto now = now_();
    const auto due = *last_report_ + limits_.report_interval;
    // With a 10-second interval, an event 4 seconds after the last report waits 6 more; one after
    // 15 seconds is reported without delay.
    if (due > now) delay = due - now;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
  // The handler owns the timer, which would otherwise be destroyed on return and cancel the wait.
  // It holds the table weakly, so a pending report does not keep the table alive.
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    auto report = self->take_report();
    // The counts are zero if take_report() was called in the meantime. The reporter runs after the
    // lock has been released.
    if (report.refused + report.evicted + report.idle_closed != 0) self->reporter_(report);
  });
}

PendingReport PendingTable::take_report() {
  std::lock_guard lock(mutex_);
  PendingReport out = unreported_;
  for (const auto& [address, count] : unreported_by_address_) {
    // Strictly greater, so on a tie the first address in map order is named.
    if (count > out.top_count) {
      out.top_count = count;
      out.top_address = address.to_string();
    }
  }
  unreported_ = {};
  unreported_by_address_.clear();
  report_scheduled_ = false;
  last_report_ = now_();
  return out;
}

}  // namespace quorva::network::bridge::transport
