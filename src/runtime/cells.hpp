#pragma once
// The kinds of shared cell the application state is made of, named once so the state and the narrow contexts
// built from it (the bridge's, the engine's) hold the same types.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/set_once.hpp"

namespace quorva::runtime {

// A value behind a blocking mutex, for short sections that never suspend.
template <class T>
struct PlainCell {
  std::mutex mutex;
  T value{};
};

template <class T>
using SharedRw = std::shared_ptr<AsyncRwLock<T>>;
template <class T = void>
using SharedMutex = std::shared_ptr<AsyncMutex<T>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using PeerBroadcast = BroadcastSender<nlohmann::json>;

inline constexpr std::size_t kPeerBroadcastCapacity = 32;

}  // namespace quorva::runtime
