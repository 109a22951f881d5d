// The data and logs folders and secure web addresses, handed to the opener.
#include "ipc/commands/diagnostics.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "config/paths.hpp"

namespace quorva::ipc::commands::diagnostics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class OpenCommands : public testing::CommandFixture {};

TEST_F(OpenCommands, OpenExternalAdmitsOnlySecureAddressesWithinTheLimits) {
  // The prefix is 20 bytes long, so the length cases below add 2028 or 2029 letters to land
  // exactly on 2048 and 2049 bytes.
  const std::string prefix = "https://example.org/";
  struct Case {
    const char* label;
    std::string url;
    bool passes;
  } cases[] = {
      {"https", "https://example.org/a?b=c", true},
      {"2048 bytes", prefix + std::string(2048 - prefix.size(), 'a'), true},
      {"2049 bytes", prefix + std::string(2049 - prefix.size(), 'a'), false},
      {"non-ASCII text", "https://example.org/caf\xc3\xa9", true},
      {"plain http", "http://example.org/", false},
      {"scheme in upper case", "HTTPS://example.org/", false},
      {"mixed case", "Https://example.org/", false},
      {"a blank before", " https://example.org/", false},
      {"file", "file:///etc/passwd", false},
      {"a newline", "https://example.org/\n", false},
      {"a tab", "https://example.org/\t", false},
      {"U+0085", "https://example.org/\xc2\x85", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = call("open_external", {{"url", c.url}});
    EXPECT_EQ(answer.ok, c.passes) << answer.json;
    // Every refusal gives the same bare answer, so the caller cannot tell a wrong scheme from an
    // excess byte or a control character.
    if (!c.passes) {
      EXPECT_EQ(answer.json, R"({"kind":"invalid_input"})");
    }
  }
  // Only the three passing cases reach the opener; a refused address must never be handed on. The
  // assertion also guards the index below.
  ASSERT_EQ(opener_.opened.size(), 3u);
  EXPECT_EQ(opener_.opened[0], "https://example.org/a?b=c");
  EXPECT_TRUE(opener_.launched.empty());

  // With a valid address the failure can only come from the opener, which sets io_error apart from
  // invalid_input.
  opener_.fail = true;
  EXPECT_EQ(kind("open_external", {{"url", "https://example.org/"}}), "io_error");
}

TEST_F(OpenCommands, TheFolderCommandsCreateTheirFolderAndOpenItsFileUri) {
  // The folder is removed first, so its presence afterwards proves that the command created it.
  fs::remove_all(home_.app_data());
  EXPECT_EQ(ok("open_data_folder"), nullptr);
  EXPECT_TRUE(fs::is_directory(home_.app_data()));
  fs::remove_all(config::logs_dir());
  EXPECT_EQ(ok("open_logs_folder"), nullptr);
  EXPECT_TRUE(fs::is_directory(home_.app_data() / "logs"));
  // Folders arrive in the launched list as file URIs, while web addresses go to the opened list.
  ASSERT_EQ(opener_.launched.size(), 2u);
  EXPECT_EQ(opener_.launched[0], file_uri(home_.app_data()));
  EXPECT_EQ(opener_.launched[1], file_uri(home_.app_data() / "logs"));

  opener_.fail = true;
  EXPECT_EQ(kind("open_data_folder"), "io_error");
  EXPECT_EQ(kind("open_logs_folder"), "io_error");
}

TEST(FileUri, PercentEncodesEverythingButUnreservedCharacters) {
  EXPECT_EQ(file_uri("/home/u/.local/share/com.quorva.desktop"), "file:///home/u/.local/share/com.quorva.desktop");
  // Slashes stay as separators, and the two UTF-8 bytes of the accented letter are escaped one by
  // one.
  EXPECT_EQ(file_uri("/a b/%/#?/caf\xc3\xa9"), "file:///a%20b/%25/%23%3F/caf%C3%A9");
  // The byte 0xFF is not valid UTF-8, so it becomes U+FFFD, whose three bytes are then escaped.
  EXPECT_EQ(file_uri("/bad\xff"), "file:///bad%EF%BF%BD");
}

}  // namespace
}  // namespace quorva::ipc::commands::diagnostics
