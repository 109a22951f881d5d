#include "llm/backend_error.hpp"

namespace quorva::llm {

std::string BackendError::text() const {
  switch (kind) {
    case Kind::NotConfigured: return "backend is not configured";
    case Kind::Unreachable: return "backend is unreachable: " + detail;
    case Kind::ModelNotFound: return "model not found: " + detail;
    case Kind::ModelLoadFailed: return "model failed to load";
    case Kind::Unsupported: return "model is unsupported";
    case Kind::TooLarge: return "model is too large for available memory";
    case Kind::Internal: return "internal error: " + detail;
  }
  return "internal error: " + detail;
}

std::string_view BackendError::code() const {
  switch (kind) {
    case Kind::NotConfigured: return "not_configured";
    case Kind::Unreachable: return "unreachable";
    case Kind::ModelNotFound: return "model_not_found";
    case Kind::ModelLoadFailed: return "model_load_failed";
    case Kind::Unsupported: return "unsupported";
    case Kind::TooLarge: return "too_large";
    case Kind::Internal: return "internal";
  }
  return "internal";
}

}  // namespace quorva::llm
