// A damaged state file of paused downloads costs only its damaged entries, and is kept beside itself.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>

#include "downloads/download_fixture.hpp"
#include "downloads/persistence.hpp"
#include "runtime/io_runtime.hpp"
#include "storage/atomic_write.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

namespace fs = std::filesystem;
namespace dp = persistence;

// Sorts a state file into entries that can be resumed and entries that are lost but still known by
// whatever keys could be read. Damage to one entry must not cost its neighbours.
TEST(StateFileSalvage, EntryByEntryAsATable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> restored;  // ids
    // Empty and absent mean different things. No value says that nothing was damaged, as for a
    // whole, blank or other-version file; an empty list says that the file was damaged but no
    // entry could be named as lost.
    std::optional<std::vector<dp::LostEntry>> lost;
  };
  // The one sound entry that many cases share, placed before or after the damage to show that it
  // survives on either side.
  const std::string good = R"({"id":"o-r-a.gguf","model_ref":"o/r:a.gguf","bytes_downloaded":10,"kind":"gguf"})";
  // A lost entry keeps just the keys that read as their proper type. A count of "3 kB" or -1 is
  // left out while the id and the reference stay. A number at the very end of a cut text is left
  // out too: after 12 more digits might have followed, so it can't be taken as 12.
  const std::vector<Case> cases = {
      {"whole", R"({"version":1,"paused":[)" + good + "]}", {"o-r-a.gguf"}, std::nullopt},
      {"one entry with a count that is text",
       R"({"version":1,"paused":[)" + good +
           R"(,{"id":"o-r-b.gguf","model_ref":"o/r:b.gguf","bytes_downloaded":"3 kB"}]})",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{"o-r-b.gguf", "o/r:b.gguf"}}},
      {"a catalog entry keeps the names it was listed under; a name that is not text is none",
       R"({"version":1,"paused":[{"id":"civitai-10-Dream","model_ref":"civitai:model:10:20","bytes_downloaded":-1,)"
       R"("name":"Dream \u00b7 Dream.safetensors","file_name":"Dream.safetensors"},)"
       R"({"id":"civitai-11-Ink","model_ref":"civitai:lora:11:21","bytes_downloaded":-1,"name":7}]})",
       {},
       std::vector<dp::LostEntry>{{.id = "civitai-10-Dream",
                                   .model_ref = "civitai:model:10:20",
                                   .file_name = "Dream.safetensors",
                                   .name = "Dream \u00b7 Dream.safetensors"},
                                  {.id = "civitai-11-Ink", .model_ref = "civitai:lora:11:21"}}},
      {"a catalog entry whose count reads \"lots\" keeps every other key",
       R"({"version":1,"paused":[{"id":"civitai-10-Dream","model_ref":"civitai:model:10:20","bytes_downloaded":"lots",)"
       R"("kind":"civitai","total_bytes":900,"version_id":10,"file_id":20,"file_name":"Dream.safetensors",)"
       R"("url":"https://civitai.com/api/download/models/10","target":"/m/civitai-10-Dream.safetensors",)"
       R"("lora":false,"name":"Dream","sidecar":{"civitai_version_id":10}},)" + good + "]}",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{.id = "civitai-10-Dream",
                                   .model_ref = "civitai:model:10:20",
                                   .kind = "civitai",
                                   .total_bytes = 900,
                                   .version_id = 10,
                                   .file_id = 20,
                                   .file_name = "Dream.safetensors",
                                   .url = "https://civitai.com/api/download/models/10",
                                   .target = "/m/civitai-10-Dream.safetensors",
                                   .lora = false,
                                   .name = "Dream",
                                   .sidecar = R"({"civitai_version_id":10})"}}},
      {"an entry without its id, then a good one",
       R"({"paused":[{"model_ref":"o/r:c.gguf","bytes_downloaded":5},)" + good + "]}",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{.model_ref = "o/r:c.gguf", .bytes_downloaded = 5}}},
      {"a key given twice at the root keeps the entries of the first",
       R"({"version":1,"paused":[)" + good + R"(],"paused":[]})",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{}},
      {"cut short: the whole entries before the cut, then the keys of the cut one that stand whole",
       R"({"version":1,"paused":[)" + good + R"(,{"id" : "o-r-d.gguf","model_ref":"o/r:d.g)",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{.id = "o-r-d.gguf"}}},
      {"cut just before a catalog entry's sidecar: its names and its facts before the cut",
       R"({"version":1,"paused":[)" + good +
           R"(,{"id":"civitai-10-Dream","model_ref":"civitai:model:10:20","bytes_downloaded":7,"kind":"civitai",)"
           R"("file_name":"Dream.safetensors","name":"Dream \u00b7 Dream.safetensors",)",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{.id = "civitai-10-Dream",
                                   .model_ref = "civitai:model:10:20",
                                   .bytes_downloaded = 7,
                                   .kind = "civitai",
                                   .file_name = "Dream.safetensors",
                                   .name = "Dream \u00b7 Dream.safetensors"}}},
      {"cut inside a hub entry's count: its id and reference",
       R"({"version":1,"paused":[{"id":"o-r-e.gguf","model_ref":"o/r:e.gguf","bytes_downloaded":12)",
       {},
       std::vector<dp::LostEntry>{{.id = "o-r-e.gguf", .model_ref = "o/r:e.gguf"}}},
      {"a bare word inside an entry: the keys around it, and the entries after it",
       R"({"version":1,"paused":[{"id":"o-r-f.gguf","model_ref":"o/r:f.gguf","bytes_downloaded":lots,)"
       R"("kind":"gguf"},)" + good + "]}",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{{.id = "o-r-f.gguf", .model_ref = "o/r:f.gguf"}}},
      {"damaged after its entries: all of them",
       R"({"version":1,"paused":[)" + good + R"(]}garbage)",
       {"o-r-a.gguf"},
       std::vector<dp::LostEntry>{}},
      {"cut short in another version's file", R"({"version":2,"paused":[)" + good, {}, std::nullopt},
      {"not an object", "[1,2]", {}, std::vector<dp::LostEntry>{}},
      {"another version is left alone", R"({"version":2,"paused":"later"})", {}, std::nullopt},
      {"empty", " \n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = dp::salvage_text(c.text);
    std::vector<std::string> ids;
    for (const auto& e : got.entries) ids.push_back(e.id);
    // Compares ids only; that restored entries keep all their fields is checked by the next test.
    EXPECT_EQ(ids, c.restored);
    // Compares whole records, so a key that was salvaged wrongly fails just as one that is
    // missing.
    EXPECT_EQ(got.lost, c.lost);
  }
}

// A list cut after any of its entries (or inside the next) gives back every entry before the cut.
TEST(StateFileSalvage, ACutAfterEachEntryKeepsEveryEntryBeforeIt) {
  // Ends up with four entries in the order a, catalog, b, c, so cuts fall both before and after
  // the one with the most keys.
  std::vector<dp::PausedEntry> entries;
  for (const char* name : {"a", "b", "c"}) {
    dp::PausedEntry e;
    e.id = std::string("o-r-") + name + ".gguf";
    e.model_ref = std::string("o/r:") + name + ".gguf";
    e.bytes_downloaded = 1000;
    e.total_bytes = 4000;
    entries.push_back(e);
  }
  // A catalog entry with its optional keys, a nested sidecar record among them.
  dp::PausedEntry catalog;
  catalog.id = "civitai-10-Dream";
  catalog.model_ref = "civitai:model:10:20";
  catalog.kind = "civitai";
  catalog.bytes_downloaded = 5;
  catalog.version_id = 10;
  catalog.file_id = 20;
  catalog.file_name = "Dream.safetensors";
  catalog.url = "https://civitai.com/api/download/models/10";
  catalog.target = "/m/civitai-10-Dream.safetensors";
  catalog.lora = false;
  catalog.name = "Dream \u00b7 Dream.safetensors";
  // The sampler value holds braces and escaped quotes inside a string. Finding an entry's end by
  // counting braces without regard to strings would go wrong here.
  catalog.sidecar = R"({"civitai_version_id":10,"civitai_model_id":1,"recommended":{"steps":30,"sampler":"a \"b\" {c}"}})";
  // Placed second, so that plain entries stand on both sides of it.
  entries.insert(entries.begin() + 1, catalog);
  const std::string text = storage::json::to_pretty(dp::PersistedState{1, entries});
  // The uncut text must come back whole first; otherwise a failure further down could not be put
  // down to the cut.
  ASSERT_EQ(dp::salvage_text(text).entries, entries);
  // The end of each entry in the text: just before the next entry's opening brace, or the list's end.
  std::vector<std::size_t> ends;
  // Relies on the pretty form, where an entry of the list opens on a line of its own with four
  // spaces before the brace. Deeper objects are indented further and don't match.
  for (std::size_t at = text.find("\n    {", 0); at != std::string::npos; at = text.find("\n    {", at + 1))
    ends.push_back(at);
  ends.push_back(text.rfind(']'));
  // Four opening braces and the list's end make five positions. If the layout of the pretty form
  // changes, this fails first, before the cuts land in odd places.
  ASSERT_EQ(ends.size(), entries.size() + 1);
  // The index is also the number of entries that stand before the cut: ends[0] lies before the
  // first entry and keeps none, ends[4] keeps all four.
  for (std::size_t kept = 0; kept <= entries.size(); ++kept) {
    for (std::size_t extra : {std::size_t{0}, std::size_t{12}}) {
      // The matched text is 6 characters long, so an extra of 12 cuts 6 characters past the next
      // entry's opening brace. After the last entry there is no next one to cut into, so the extra
      // is dropped.
      const std::size_t cut = ends[kept] + (kept < entries.size() ? extra : 0);
      SCOPED_TRACE("cut at " + std::to_string(cut) + " after " + std::to_string(kept) + " entries");
      const auto got = dp::salvage_text(std::string_view(text).substr(0, cut));
      EXPECT_EQ(got.entries, std::vector<dp::PausedEntry>(entries.begin(), entries.begin() + static_cast<long>(kept)));
      // Any cut counts as damage, even the last, where all the entries are whole and just the
      // closing brackets are gone.
      ASSERT_TRUE(got.lost.has_value());
    }
  }
}

// Something other than a regular file where the list goes is never opened (a FIFO would hold the reading
// thread for good), never moved aside and never replaced or removed by the queue's writes; a link is read
// when it leads to a regular file.
TEST(StateFileSalvage, AFifoAFolderOrADanglingLinkIsReportedAndLeftAlone) {
  quorva::testing::TempDir dir;
  runtime::IoRuntime rt{1};
  // Runs the task on the runtime and blocks the test's thread until it is done. It must not be
  // called from the runtime's own single thread, which would then wait for itself.
  const auto on_core = [&](auto task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  };
  const fs::path path = dir.path() / "downloads-state.json";
  // A list with one entry, so that the save below has something it would write if it didn't stop
  // at the odd path.
  dp::PersistedState one{1, {{"o-r-a.gguf", "o/r:a.gguf", 10}}};
  struct Case {
    const char* name;
    std::function<void()> make;
    // Checks the kind of the thing after the load and the save, since a replaced path would still
    // exist, but as a regular file.
    std::function<bool()> still_there;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, [&] { return fs::is_fifo(path); }},
      {"a folder", [&] { fs::create_directory(path); }, [&] { return fs::is_directory(path); }},
      {"a link to a folder",
       [&] {
         // Lies outside the path, so removing the path alone doesn't clear it away.
         fs::create_directory(dir.path() / "elsewhere");
         fs::create_symlink(dir.path() / "elsewhere", path);
       },
       [&] { return fs::is_symlink(path) && fs::is_directory(path); }},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "gone", path); },
       [&] { return fs::is_symlink(fs::symlink_status(path)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_TRUE(dp::holds_other_than_a_file(path));
    const auto got = on_core(dp::load_salvaging(path));
    // The load reports the odd path by its own flag and not as damage: nothing is lost, and
    // nothing was moved aside.
    EXPECT_TRUE(got.not_a_file);
    EXPECT_TRUE(got.entries.empty());
    EXPECT_FALSE(got.lost.has_value());
    EXPECT_FALSE(got.kept_as.has_value());
    EXPECT_TRUE(on_core(dp::load_from(path)).empty());
    // Must leave the path as it is; a write that renamed a new file over it would replace a FIFO
    // or a link without any error.
    on_core(dp::save_to(path, one));
    EXPECT_TRUE(c.still_there());
    std::error_code ec;
    // Frees the path for the next case. On a link this removes the link and not the folder it
    // leads to, which is why that folder is removed separately below. Where a case made no such
    // folder, there is simply nothing to remove.
    fs::remove_all(path, ec);
    fs::remove_all(dir.path() / "elsewhere", ec);
  }
  // A link to a regular file is read as that file.
  write_file(dir.path() / "real.json", storage::json::to_pretty(one));
  fs::create_symlink(dir.path() / "real.json", path);
  // The check follows links and judges what they lead to, so this link passes where the one to a
  // folder and the dangling one did not.
  EXPECT_FALSE(dp::holds_other_than_a_file(path));
  const auto linked = on_core(dp::load_salvaging(path));
  EXPECT_FALSE(linked.not_a_file);
  EXPECT_EQ(linked.entries, one.paused);
}

TEST(StateFileSalvage, TheDamagedFileIsKeptAsideNeverOverAnEarlierCopy) {
  quorva::testing::TempDir dir;
  const fs::path path = dir.path() / "downloads-state.json";
  std::vector<fs::path> kept;
  // Two rounds under the same file name and label, close together, so that the second copy would
  // collide with the first if names could repeat.
  for (const char* text : {"{damaged", "{damaged again"}) {
    write_file(path, text);
    auto moved = storage::atomic_write::keep_aside(path, "unreadable");
    // Two layers to check: the outer says whether the move worked, the inner whether there was a
    // file to move.
    ASSERT_TRUE(moved.has_value());
    ASSERT_TRUE(moved->has_value());
    // The file is moved and not copied, so the path is free for a new list.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ((*moved)->parent_path(), dir.path());
    EXPECT_TRUE((*moved)->filename().native().starts_with("downloads-state.json.unreadable-"));
    EXPECT_EQ(read_file(**moved), text);
    kept.push_back(**moved);
  }
  // Different names mean that the second copy did not land on the first, so both damaged texts are
  // still there to look at.
  EXPECT_NE(kept[0], kept[1]);
  // A file that is gone has nothing to keep.
  auto none = storage::atomic_write::keep_aside(path, "unreadable");
  // A missing file is a success without a path and not an error, so a caller need not check first
  // whether the file exists.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quorva::downloads::testing
