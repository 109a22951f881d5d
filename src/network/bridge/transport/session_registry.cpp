/*
 * Keeps a locked table of open sessions; close_device() copies one device's entries, asks each
 * session to close, then waits for them to end.
 */
#include "network/bridge/transport/session_registry.hpp"

#include "diagnostics/log.hpp"
#include "network/bridge/transport/io.hpp"

namespace quorva::network::bridge::transport {

std::uint64_t SessionRegistry::add(Entry entry) {
  std::lock_guard lock(mutex_);
  // Session::run() reads 0 as "not registered" and then skips remove(), so 0 must not be handed
  // out.
  const auto id = next_++;
  entries_.emplace(id, std::move(entry));
  return id;
}

void SessionRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::vector<SessionRegistry::Entry> SessionRegistry::of_device(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  for (const auto& [id, e] : entries_)
    if (e.device_id == device_id) out.push_back(e);
  return out;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

boost::asio::awaitable<std::size_t> SessionRegistry::close_device(std::string device_id,
                                                                  std::chrono::milliseconds wait) {
  // Copies, so the mutex is free during the waits and an ending session can call remove().
  auto sessions = of_device(device_id);
  for (const auto& s : sessions) s.close();
  // The limit applies per session: three that hang with a 2 s wait can take 6 s, and still count
  // in the result.
  for (const auto& s : sessions) {
    auto ended = s.ended;
    (void)co_await io::within(wait, ended->wait());
  }
  if (!sessions.empty())
    log::info(io::kTarget, "bridge: closed the sessions of a device", {{"sessions", sessions.size()}});
  co_return sessions.size();
}

}  // namespace quorva::network::bridge::transport
