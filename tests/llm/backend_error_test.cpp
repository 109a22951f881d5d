/*
 * Checks the numeric order, message and code of the backend errors, walking one table of errors
 * built by their factories.
 */
#include <gtest/gtest.h>

#include "llm/backend_error.hpp"

namespace quorva::llm {
namespace {

// Most details are appended to the message, but the one given to model_load_failed is left out:
// "secret detail" must not appear in its text.
TEST(BackendErrorText, SevenVariantsInOrder) {
  struct Case {
    BackendError error;
    std::string text;
    std::string code;
  } cases[] = {
      {BackendError::not_configured(), "backend is not configured", "not_configured"},
      {BackendError::unreachable("connection refused"), "backend is unreachable: connection refused", "unreachable"},
      {BackendError::model_not_found("qwen"), "model not found: qwen", "model_not_found"},
      {BackendError::model_load_failed("secret detail"), "model failed to load", "model_load_failed"},
      {BackendError::unsupported(), "model is unsupported", "unsupported"},
      {BackendError::too_large(), "model is too large for available memory", "too_large"},
      {BackendError::internal("disk gone"), "internal error: disk gone", "internal"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row number must equal the kind's numeric value, so rows have to stay in the enum's
    // order.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i);
    EXPECT_EQ(cases[i].error.text(), cases[i].text);
    EXPECT_EQ(cases[i].error.code(), cases[i].code);
  }
}

}  // namespace
}  // namespace quorva::llm
