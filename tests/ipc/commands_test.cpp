// The frame every command body shares: the text check and the one settings writer.
#include "ipc/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "command_fixture.hpp"

namespace quorva::ipc::commands {
namespace {

// Each row runs through check_text with its own byte limit and trim flag. The check has to decode
// UTF-8: c2 85 is refused as a control and c2 a0 passes, though both have the same first byte.
// Trimming knows more than ASCII blanks, since e3 80 80 (U+3000) goes too, and it runs before the
// other checks: "\nname\n" becomes the four bytes "name" and fits a limit of 4.
TEST(CheckText, LimitInBytesAndControlCharacters) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t limit;
    bool trim;
    bool passes;
  } cases[] = {
      {"exactly the limit", std::string(8, 'a'), 8, false, true},
      {"one byte over", std::string(9, 'a'), 8, false, false},
      {"empty", "", 8, false, false},
      {"bytes, not characters: four two-byte letters fill eight", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8, false, true},
      {"bytes, not characters: one more is over", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "a", 8, false, false},
      {"U+0085 is a C1 control", "a\xc2\x85" "b", 8, false, false},
      {"U+00A0 is no control", "a\xc2\xa0" "b", 8, false, true},
      {"U+009F, the last control", "\xc2\x9f", 8, false, false},
      {"DEL", "a\x7f", 8, false, false},
      {"tab", "a\tb", 8, false, false},
      {"NUL", std::string("a\0b", 3), 8, false, false},
      {"blanks kept without trimming", " a ", 8, false, true},
      {"blanks only, trimmed, is empty", " \xe3\x80\x80 ", 8, true, false},
      {"a trimmed newline is gone before the check", "\nname\n", 4, true, true},
      {"trimming happens before the length", "  abcd  ", 4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = check_text(c.text, c.limit, c.trim);
    EXPECT_EQ(r.has_value(), c.passes);
    if (!r) {
      EXPECT_EQ(r.error().kind(), IpcError::Kind::invalid_input);
    }
  }
  // The untrimmed text is 2 + 4 + 2 = 8 bytes, exactly the limit, so both calls succeed and differ
  // just in the text they return.
  EXPECT_EQ(*check_text("  abcd  ", 8, true), "abcd");
  EXPECT_EQ(*check_text("  abcd  ", 8, false), "  abcd  ");
}

class SettingsWriter : public testing::CommandFixture {};

TEST_F(SettingsWriter, ARefusedOrUnchangedChangeLeavesMemoryAndFileAlone) {
  const auto file_before = testing::read_file(config::settings_path());
  // The writer is a coroutine, so it is spawned on the runtime's executor and get() blocks the
  // test thread until it has finished; the checks that follow see its final effect.
  auto run = [&](state::SettingsCheck change) {
    return boost::asio::co_spawn(runtime_.executor(), state::update_settings_checked(*state_, std::move(change)),
                                 boost::asio::use_future)
        .get();
  };
  // A change that edits the record and then refuses: none of its edits reach memory.
  auto refused = run([](config::DesktopSettings& s) -> std::expected<state::SettingsVerdict, IpcError> {
    s.locale = "xx";
    return std::unexpected(IpcError::Kind::invalid_input);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IpcError::Kind::invalid_input);
  EXPECT_EQ(live().locale, "en");

  // With the file gone, a save of the unchanged record would show itself by creating the file
  // again.
  std::filesystem::remove(config::settings_path());
  auto unchanged = run([](config::DesktopSettings&) -> std::expected<state::SettingsVerdict, IpcError> {
    return state::SettingsVerdict::unchanged;
  });
  ASSERT_TRUE(unchanged);
  // Two layers: the outer expected says the change was not refused, the inner optional is empty
  // because nothing changed. A changed verdict fills it with the new record.
  EXPECT_FALSE(unchanged->has_value());
  EXPECT_FALSE(std::filesystem::exists(config::settings_path()));  // nothing saved
  testing::write_file(config::settings_path(), file_before);

  auto changed = run([](config::DesktopSettings& s) -> std::expected<state::SettingsVerdict, IpcError> {
    s.locale = "fr";
    return state::SettingsVerdict::changed;
  });
  ASSERT_TRUE(changed && changed->has_value());
  EXPECT_EQ((*changed)->locale, "fr");
  EXPECT_EQ(stored().locale, "fr");
}

TEST_F(SettingsWriter, ConcurrentChangesLeaveTheNewestRecordInMemoryAndFile) {
  // Many commands race; whatever order they land in, the file ends as the record in memory.
  std::vector<std::unique_ptr<testing::PendingCall>> calls;
  const char* locales[] = {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh"};
  for (int round = 0; round < 5; ++round) {
    for (const char* l : locales) {
      calls.push_back(std::make_unique<testing::PendingCall>("set_locale", nlohmann::json{{"locale", l}}.dump()));
      ASSERT_TRUE(table_->dispatch(calls.back()->call));
      // The locale and the round together make each folder distinct, "/m/aa0" to "/m/hh4", so no
      // add is a duplicate of another.
      const auto dir = "/m/" + std::string(l) + std::to_string(round);
      calls.push_back(std::make_unique<testing::PendingCall>("add_model_dir", nlohmann::json{{"dir", dir}}.dump()));
      ASSERT_TRUE(table_->dispatch(calls.back()->call));
    }
  }
  for (auto& c : calls) {
    // Waiting with a limit comes before get(), so a call that is never answered fails the test
    // instead of hanging it.
    ASSERT_TRUE(c->answered_within(std::chrono::seconds(30)));
    EXPECT_TRUE(c->answer.get().ok);
  }
  const auto memory = live();
  // One folder from before the loop plus 5 rounds of 8 adds. An add that worked on an outdated
  // copy of the record would lose another's folder and lower the count.
  EXPECT_EQ(memory.model_dirs.size(), 1u + 40u);
  // Which locale wins depends on the race, so none is named; memory and file just have to agree.
  EXPECT_EQ(stored(), memory);
}

}  // namespace
}  // namespace quorva::ipc::commands
