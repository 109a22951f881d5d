/*
 * Maps a row's id to a shared one-time outcome under one mutex: begin stores a fresh one, latest
 * hands out the current one.
 */
#include "operations/models/phone_finishings.hpp"

namespace quorva::operations::models {

PhoneFinishings::Outcome PhoneFinishings::begin(const std::string& id) {
  auto outcome = std::make_shared<runtime::SetOnce<bool>>();
  std::lock_guard lock(mutex_);
  // Followers holding a replaced outcome keep it alive through their own shared_ptr.
  by_id_[id] = outcome;
  return outcome;
}

PhoneFinishings::Outcome PhoneFinishings::latest(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

}  // namespace quorva::operations::models
