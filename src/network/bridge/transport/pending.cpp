#include "network/bridge/transport/pending.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>

namespace quorva::network::bridge::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

struct PendingPlace::Link {
  std::uint64_t serial = 0;
  asio::ip::address address;
  asio::any_io_executor executor;
  // Touched only on `executor`: the connection's socket while it is attached.
  tcp::socket* socket = nullptr;
  std::atomic<bool> evicted{false};
  std::atomic<int> stage{0};
  bool in_table = false;  // under the table's mutex
};

PendingPlace::PendingPlace(std::shared_ptr<PendingTable> table, std::shared_ptr<Link> link)
    : table_(std::move(table)), link_(std::move(link)) {}

PendingPlace::PendingPlace(PendingPlace&& other) noexcept
    : table_(std::move(other.table_)), link_(std::move(other.link_)) {}

PendingPlace& PendingPlace::operator=(PendingPlace&& other) noexcept {
  if (this != &other) {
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
  link_->socket = &socket;
  return !link_->evicted.load();
}

bool PendingPlace::evicted() const {
  return link_ && link_->evicted.load();
}

void PendingPlace::advance(int stage) {
  if (link_) link_->stage = stage;
}

void PendingPlace::closed_idle() {
  if (!link_ || !table_) return;
  {
    std::lock_guard lock(table_->mutex_);
    if (link_->in_table) table_->note_locked(link_->address, &PendingReport::idle_closed);
  }
  release();
}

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
  return std::shared_ptr<PendingTable>(
      new PendingTable(limits, std::move(executor), std::move(reporter), std::move(now)));
}

std::optional<PendingPlace> PendingTable::admit(const asio::ip::address& address,
                                                asio::any_io_executor connection_executor) {
  std::shared_ptr<PendingPlace::Link> victim;
  auto link = std::make_shared<PendingPlace::Link>();
  {
    std::lock_guard lock(mutex_);
    auto& mine = by_address_[address];
    if (mine.size() >= limits_.per_address) {
      if (mine.empty()) by_address_.erase(address);
      note_locked(address, &PendingReport::refused);
      return std::nullopt;
    }
    if (size_ >= limits_.total && size_ > 0) {
      // Among the addresses holding the most places: the least advanced connection, then the oldest.
      std::size_t most = 0;
      for (const auto& [a, entries] : by_address_) most = std::max(most, entries.size());
      std::pair<int, std::uint64_t> best{0, 0};
      for (const auto& [a, entries] : by_address_) {
        if (entries.size() != most || most == 0) continue;
        for (const auto& [serial, entry] : entries) {
          const std::pair<int, std::uint64_t> rank{entry->stage.load(), serial};
          if (!victim || rank < best) {
            victim = entry;
            best = rank;
          }
        }
      }
      if (victim) {
        auto it = by_address_.find(victim->address);
        it->second.erase(victim->serial);
        victim->in_table = false;
        victim->evicted = true;
        --size_;
        note_locked(victim->address, &PendingReport::evicted);
        if (it->second.empty() && it->first != address) by_address_.erase(it);
      }
    }
    link->serial = next_serial_++;
    link->address = address;
    link->executor = connection_executor;
    link->in_table = true;
    by_address_[address].emplace(link->serial, link);
    ++size_;
  }
  if (victim) {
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

void PendingTable::drop(const std::shared_ptr<PendingPlace::Link>& link) {
  std::lock_guard lock(mutex_);
  if (!link->in_table) return;
  link->in_table = false;
  auto it = by_address_.find(link->address);
  if (it == by_address_.end()) return;
  if (it->second.erase(link->serial) != 0) --size_;
  if (it->second.empty()) by_address_.erase(it);
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t PendingTable::count_of(const asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.size();
}

void PendingTable::note_locked(const asio::ip::address& address, std::uint64_t PendingReport::*what) {
  ++(unreported_.*what);
  // Bounded like the table: only addresses seen since the last report, and a flood from many addresses
  // only ever counts them.
  if (unreported_by_address_.size() < 4096 || unreported_by_address_.contains(address))
    ++unreported_by_address_[address];
  schedule_report_locked();
}

void PendingTable::schedule_report_locked() {
  if (report_scheduled_ || !reporter_) return;
  report_scheduled_ = true;
  auto delay = Clock::duration::zero();
  if (last_report_) {
    const auto now = now_();
    const auto due = *last_report_ + limits_.report_interval;
    if (due > now) delay = due - now;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    auto report = self->take_report();
    if (report.refused + report.evicted + report.idle_closed != 0) self->reporter_(report);
  });
}

PendingReport PendingTable::take_report() {
  std::lock_guard lock(mutex_);
  PendingReport out = unreported_;
  for (const auto& [address, count] : unreported_by_address_) {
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
