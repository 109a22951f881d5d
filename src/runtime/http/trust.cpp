/*
 * Holds one optional certificate file path for the whole process; the setter and the getter take
 * the same mutex, and readers get their own copy.
 */
#include "runtime/http/trust.hpp"

#include <mutex>

namespace quorva::runtime::http {
namespace {

struct Trust {
  std::mutex mutex;
  std::optional<std::filesystem::path> pem;
};

Trust& trust() {
  static Trust t;
  return t;
}

}  // namespace

void set_default_ca_file(std::optional<std::filesystem::path> pem) {
  std::lock_guard lock(trust().mutex);
  trust().pem = std::move(pem);
}

std::optional<std::filesystem::path> default_ca_file() {
  std::lock_guard lock(trust().mutex);
  return trust().pem;
}

}  // namespace quorva::runtime::http
