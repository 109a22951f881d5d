#include "storage/secret_store.hpp"

namespace quorva::storage {

std::string StorageError::message() const {
  switch (kind_) {
    case Backend: return "secret backend unavailable: " + detail_;
    case NotFound: return "entry not found";
    case PermissionDenied: return "permission denied by the OS keychain";
    case Serialization: return "serialization error: " + detail_;
  }
  return {};
}

std::string_view StorageError::code() const {
  switch (kind_) {
    case Backend: return "backend";
    case NotFound: return "not_found";
    case PermissionDenied: return "permission_denied";
    case Serialization: return "serialization";
  }
  return {};
}

}  // namespace quorva::storage
