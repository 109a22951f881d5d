// The input checks and reporting rules of a phone's hub install ("install_model").

#include <gtest/gtest.h>

#include "network/bridge/handlers/models.hpp"

namespace quorva::testing {
namespace {

namespace models = network::bridge::handlers::models;

TEST(InstallInput, ModelReferences) {
  const std::string valid = "owner/repo:dir/model-Q4_K_M.gguf";
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"plain", valid, valid},
      {"spaces around", "  " + valid + "\t ", valid},
      {"far more blanks than the limit, trimmed first", std::string(600, ' ') + valid + std::string(600, ' '), valid},
      {"no colon", "owner/repo", std::nullopt},
      {"empty file path", "owner/repo:", std::nullopt},
      {"empty repository", ":model.gguf", std::nullopt},
      {"bad repository", "owner:model.gguf", std::nullopt},
      {"not a gguf file", "owner/repo:model.bin", std::nullopt},
      {"escaping path", "owner/repo:../model.gguf", std::nullopt},
      {"control character inside", "owner/repo:mo\x01" "del.gguf", std::nullopt},
      {"1,024 bytes: the path rule refuses it", "o/r:" + std::string(1015, 'a') + ".gguf", std::nullopt},
      {"1,025 bytes", "o/r:" + std::string(1016, 'a') + ".gguf", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(models::validate_model_ref(c.in), c.out);
  }
}

TEST(InstallInput, InstallIds) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"slash and colon", "owner/repo:model.Q4_K_M.gguf", "owner-repo-model.Q4_K_M.gguf"},
      {"two-byte letter", "caf\u00e9", "caf-"},
      {"four-byte character", "a\U0001F600b", "a-b"},
      {"300 bytes", std::string(300, 'x'), std::string(200, 'x')},
      {"blank kept as a hyphen", " a ", "-a-"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(models::sanitize_install_id(c.in), c.out);
  }
}

TEST(InstallReporting, FailureCodes) {
  using llm::BackendError;
  EXPECT_EQ(models::install_failure_code(BackendError::not_configured()), "ollama_unreachable");
  EXPECT_EQ(models::install_failure_code(BackendError::unreachable("x")), "ollama_unreachable");
  EXPECT_EQ(models::install_failure_code(BackendError::model_not_found("x")), "model_not_found");
  EXPECT_EQ(models::install_failure_code(BackendError::model_load_failed("x")), "model_load_failed");
  EXPECT_EQ(models::install_failure_code(BackendError::unsupported()), "unsupported_model");
  EXPECT_EQ(models::install_failure_code(BackendError::too_large()), "model_too_large");
  EXPECT_EQ(models::install_failure_code(BackendError::internal("not found")), "model_load_failed");
}

TEST(InstallReporting, ProgressOncePerWholePercent) {
  models::ProgressGate gate;
  EXPECT_FALSE(gate.due(10, 0)) << "no total, no report";
  EXPECT_EQ(gate.due(0, 1000), 0u);
  EXPECT_FALSE(gate.due(9, 1000)) << "still 0%";
  EXPECT_EQ(gate.due(10, 1000), 1u);
  EXPECT_FALSE(gate.due(19, 1000));
  EXPECT_EQ(gate.due(999, 1000), 99u);
  EXPECT_EQ(gate.due(1000, 1000), 100u);
  EXPECT_FALSE(gate.due(1000, 1000));
  models::ProgressGate large;
  // Multi-terabyte counts do not wrap around.
  EXPECT_EQ(large.due(std::uint64_t{1} << 50, std::uint64_t{1} << 51), 50u);
}

}  // namespace
}  // namespace quorva::testing
