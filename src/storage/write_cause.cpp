#include "storage/write_cause.hpp"

#include <cerrno>

namespace quorva::storage {
namespace {

constexpr std::string_view kCauseTexts[] = {"disk_full", "permission_denied", "read_only"};

}  // namespace

std::optional<WriteCause> write_cause_of_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return WriteCause::disk_full;
    case EACCES:
    case EPERM: return WriteCause::permission_denied;
    case EROFS: return WriteCause::read_only;
    default: return std::nullopt;
  }
}

std::optional<WriteCause> write_cause(const IoError& error) {
  const auto& category = error.code.category();
  if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
  return write_cause_of_errno(error.code.value());
}

std::string_view to_string(WriteCause cause) { return kCauseTexts[static_cast<std::size_t>(cause)]; }

std::span<const std::string_view> write_cause_codes() { return kCauseTexts; }

}  // namespace quorva::storage
