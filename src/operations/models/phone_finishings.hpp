#pragma once
// The finishing of rows a phone started (finish_phone_install), for the phones' requests that follow such a
// row without having started it (asking again for a paused or running row): they are done once the finishing
// is, never when the file alone is whole. A row's completion reaches its own callback, which begins the
// finishing here, before the row's followers hear it; so a follower that heard it finds that finishing's
// outcome, known or still to come.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/set_once.hpp"

namespace quorva::operations::models {

class PhoneFinishings {
 public:
  // Installed, or not (the file gone, the finishing failed).
  using Outcome = std::shared_ptr<runtime::SetOnce<bool>>;

  // A new finishing of the row `id`; whoever finishes it sets the outcome.
  Outcome begin(const std::string& id);
  // The latest finishing of `id` begun; null when none was.
  Outcome latest(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  // One entry per row a phone started that completed in this run of the program, replaced by its next one.
  std::map<std::string, Outcome, std::less<>> by_id_;
};

}  // namespace quorva::operations::models
