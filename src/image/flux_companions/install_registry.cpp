/*
 * Keeps the cancel flags of running installs in one map guarded by a mutex. The flags are shared
 * pointers, so a task can go on reading its own after the entry is replaced or erased.
 */
#include "image/flux_companions/install_registry.hpp"

namespace quorva::image::flux_companions {

CancelFlag InstallRegistry::add(std::string install_id, Door door) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(install_id), Entry{flag, door});
  return flag;
}

bool InstallRegistry::cancel(std::string_view install_id, Door door) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(install_id);
  if (it == entries_.end() || it->second.door != door) return false;
  it->second.flag->store(true);
  return true;
}

void InstallRegistry::remove(std::string_view install_id) {
  std::lock_guard lock(mutex_);
  // An id that is not in the map is ignored, so removing twice does no harm.
  if (const auto it = entries_.find(install_id); it != entries_.end()) entries_.erase(it);
}

std::size_t InstallRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quorva::image::flux_companions
