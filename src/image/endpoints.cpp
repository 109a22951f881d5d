/*
 * Shares one immutable endpoints record across the process; an install swaps the pointer, so
 * snapshots already handed out stay unchanged.
 */
#include "image/endpoints.hpp"

#include <mutex>

namespace quorva::image {
namespace {

std::mutex& cell_mutex() {
  static std::mutex m;
  return m;
}

// Starts with the defaults; hold cell_mutex() while using the returned reference.
std::shared_ptr<const Endpoints>& cell() {
  static std::shared_ptr<const Endpoints> value = std::make_shared<const Endpoints>();
  return value;
}

}  // namespace

std::shared_ptr<const Endpoints> endpoints() {
  std::lock_guard lk(cell_mutex());
  return cell();
}

void install_endpoints(Endpoints endpoints) {
  auto next = std::make_shared<const Endpoints>(std::move(endpoints));
  std::lock_guard lk(cell_mutex());
  cell() = std::move(next);
}

}  // namespace quorva::image
