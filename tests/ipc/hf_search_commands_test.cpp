// The Discover page's hub commands over the fake hub: the hub switch, the sort texts, what reaches the hub,
// how its failures reach the page, and the owner avatar cache.

#include "ipc/commands/models/hf_search.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "crypto/base64.hpp"
#include "diagnostics/log.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"

namespace quorva::ipc::commands::models::hf_search {
namespace {

using nlohmann::json;
using testing::FakeHub;
using Host = FakeHub::Host;

// Runs the hub commands through a command table wired to a fake hub, and checks both the answer
// the page gets and the requests the hub recorded. A test first arranges the hub (models,
// pictures, troubles), then calls commands through ok, kind or call, then reads hub_.requests().
// The hub switch and the avatar cache live in state_, which the tests read and change directly
// under its locks. The request log grows through a test, so a check that nothing was sent compares
// its size before and after the call.
class HubCommands : public testing::CommandFixture {
 protected:
  // hub_ is a member of this class, so it is already built when the body runs and can hand out its
  // endpoints. The services are moved into the table, so pointing the commands at another hub
  // takes a new table.
  HubCommands() {
    CommandServices services;
    services.llm_endpoints = hub_.endpoints();
    table_ = std::make_unique<CommandTable>(runtime_, state_, app_, std::move(services));
  }
  // The write guard is a temporary that ends with this statement, so the lock is free again before
  // a command reads the switch.
  void hub_switch(bool on) { state_->settings->write_blocking()->hf_api_enabled = on; }
  // Reads the newest request alone. It needs at least one request in the log, and that request
  // must carry the parameter, so call it only after a command that succeeded.
  std::string last_limit() { return hub_.requests().back().params.find("limit")->second; }
  std::string last_sort() { return hub_.requests().back().params.find("sort")->second; }
  // An owner whose picture the CDN serves.
  void avatar(const std::string& slug, const std::string& bytes) {
    const std::string path = "/avatars/" + slug + ".png";
    // The extra braces make orgs an array holding one object. The address ends in the same path
    // the picture is added under, for example /avatars/qwen.png for the slug qwen.
    hub_.set_quicksearch(slug, {{"orgs", {{{"name", slug}, {"avatarUrl", hub_.origin(Host::cdn) + path}}}}});
    hub_.add_picture(Host::cdn, path, bytes, "image/png");
  }
  static std::string png_uri(std::string_view bytes) { return "data:image/png;base64," + crypto::base64::encode(bytes); }

  FakeHub hub_;
};

// The rows with well-formed arguments are the telling ones, since only the switch can refuse them.
// The malformed ones would get the same kind anyway, so they show no more than that the answer
// stays the same.
TEST_F(HubCommands, HubOffRefusesEveryCommandBeforeItsOwnChecksAndSendsNothing) {
  hub_switch(false);
  const std::pair<const char*, json> calls[] = {
      {"hf_search", {{"query", "qwen"}, {"limit", 10}}},
      {"hf_search", {{"query", "   "}, {"limit", 10}}},
      {"hf_search_sorted", {{"query", "qwen"}, {"limit", 10}, {"sort", "likes"}}},
      {"hf_search_sorted", {{"query", "qwen"}, {"limit", 10}, {"sort", "Likes"}}},
      {"hf_trending", {{"limit", 10}, {"sort", "trending"}}},
      {"hf_trending", {{"limit", 10}, {"sort", "nonsense"}}},
      {"hf_files", {{"repo", FakeHub::kRepo}}},
      {"hf_files", {{"repo", "a/b/c"}}},
      {"hf_readme", {{"repo", FakeHub::kRepo}}},
      {"hf_org_avatar", {{"slug", "qwen"}}},
      {"hf_org_avatar", {{"slug", std::string(97, 'a')}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(kind(name, args), "invalid_input") << name << " " << args.dump();
  EXPECT_TRUE(hub_.requests().empty());

  // The shell's argument errors still come first.
  const auto missing = call("hf_trending", {{"sort", "likes"}});
  EXPECT_FALSE(missing.ok);
  // The hub is still off here, so getting this text instead of the switch's refusal shows which
  // check runs first. The error is a bare JSON string without a kind, which is why it is read
  // through call.
  EXPECT_EQ(json::parse(missing.json), "command hf_trending missing required key limit");
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(HubCommands, SortTextsMapExactlyAndOthersAreRefusedUnsent) {
  struct Case {
    const char* sort;
    const char* hub_key;  // nullptr: refused
  } cases[] = {
      {"downloads", "downloads"}, {"likes", "likes"},        {"last_modified", "lastModified"},
      {"trending", "trendingScore"}, {"lastModified", nullptr}, {"trendingScore", nullptr},
      {"Trending", nullptr},        {" likes", nullptr},        {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    for (const char* command : {"hf_search_sorted", "hf_trending"}) {
      // Taken afresh for each command, because every accepted sort before it has added to the log.
      const auto before = hub_.requests().size();
      json args = {{"limit", 5}, {"sort", c.sort}};
      if (std::string_view(command) == "hf_search_sorted") args["query"] = "gguf";
      if (!c.hub_key) {
        EXPECT_EQ(kind(command, args), "invalid_input") << command;
        EXPECT_EQ(hub_.requests().size(), before) << command;
        // A refused sort sends nothing, so last_sort() would read the request of an earlier case.
        continue;
      }
      // The limit of 5 is above the three models the fake hub lists, so all of them come back.
      EXPECT_EQ(ok(command, args).size(), 3u) << command;
      EXPECT_EQ(last_sort(), c.hub_key) << command;
    }
  }
  // hf_search is given no sort and still sends one: downloads.
  ok("hf_search", {{"query", "gguf"}, {"limit", 5}});
  EXPECT_EQ(last_sort(), "downloads");
}

TEST_F(HubCommands, LimitsAreClampedAtTheHub) {
  // The searches are held to 1 to 50 and hf_trending to 1 to 20. A limit of 0 goes out as 1, 51 as
  // 50 for a search, and 21 as 20 for trending. An out-of-range limit is adjusted, not refused.
  struct Case {
    const char* command;
    std::uint32_t limit;
    const char* sent;
  } cases[] = {
      {"hf_search", 0, "1"},           {"hf_search", 50, "50"},          {"hf_search", 51, "50"},
      {"hf_search_sorted", 4294967295u, "50"}, {"hf_trending", 0, "1"}, {"hf_trending", 20, "20"},
      {"hf_trending", 21, "20"},       {"hf_trending", 1000, "20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.limit));
    // One set of arguments serves all three commands; a key that a command has no use for, such as
    // the query for hf_trending, does no harm.
    json args = {{"limit", c.limit}, {"sort", "likes"}, {"query", "gguf"}};
    ok(c.command, args);
    EXPECT_EQ(last_limit(), c.sent);
  }
}

TEST_F(HubCommands, HitsKeepTheHubsOrderAndKeys) {
  const auto text = call("hf_trending", {{"limit", 20}, {"sort", "downloads"}});
  ASSERT_TRUE(text.ok) << text.json;
  // ordered_json keeps the keys as they were written. The plain json type sorts them by name,
  // which would hide the order this test is about.
  const auto hits = nlohmann::ordered_json::parse(text.json);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0]["id"], "bartowski/Qwen2.5-7B-Instruct-GGUF");
  EXPECT_EQ(hits[2]["id"], "unsloth/gemma-3-4b-it-GGUF");
  std::vector<std::string> keys;
  for (const auto& [k, v] : hits[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "model_id", "downloads", "likes", "pipeline_tag", "library_name",
                                            "tags", "lastModified"}));
  // A missing tag is sent as null with its key still present, so the key list above holds for this
  // hit too.
  EXPECT_TRUE(hits[1]["pipeline_tag"].is_null());
}

TEST_F(HubCommands, HubFailuresAndUnreadableAnswersAreBackendUnreachableWithTheirCause) {
  struct Case {
    FakeHub::Trouble trouble;
    // Compared as text, so the key order counts as well: cause, kind, then retry_after_secs, which
    // is there for rate_limited alone.
    const char* answer;  // the whole error the page gets
  } cases[] = {
      {FakeHub::Trouble::rate_limited, R"({"cause":"rate_limited","kind":"backend_unreachable","retry_after_secs":187})"},
      {FakeHub::Trouble::server_error, R"({"cause":"server_error","kind":"backend_unreachable"})"},
      {FakeHub::Trouble::gated, R"({"cause":"needs_approval","kind":"backend_unreachable"})"},
      {FakeHub::Trouble::repo_not_found, R"({"cause":"not_found","kind":"backend_unreachable"})"},
      // An answer the hub gave but that can't be read says so, apart from a hub that could not be reached.
      {FakeHub::Trouble::oversized, R"({"cause":"unreadable","kind":"backend_unreachable"})"},
      {FakeHub::Trouble::malformed_json, R"({"cause":"unreadable","kind":"backend_unreachable"})"},
  };
  for (const auto& c : cases) {
    // A new hub for each case keeps one trouble from leaking into the next, and the table must be
    // new too because it takes its endpoints when built. The table is declared after the hub, so
    // it is destroyed first.
    FakeHub hub;
    CommandServices services;
    services.llm_endpoints = hub.endpoints();
    CommandTable table(runtime_, state_, app_, std::move(services));
    const auto t = c.trouble;
    // The search and trending commands share this path; the file list and the README have paths of
    // their own, so the trouble is set three times.
    hub.trouble(Host::hub, "/api/models", t);
    hub.trouble(Host::hub, std::string("/api/models/") + FakeHub::kRepo + "/tree/main", t);
    // A README is text, cut rather than refused when long: only failed statuses apply to it.
    const bool readme_fails = t != FakeHub::Trouble::oversized && t != FakeHub::Trouble::malformed_json;
    hub.trouble(Host::hub, std::string("/") + FakeHub::kRepo + "/raw/main/README.md", t);
    const std::pair<const char*, json> calls[] = {
        {"hf_search", {{"query", "gguf"}, {"limit", 5}}},
        {"hf_search_sorted", {{"query", "gguf"}, {"limit", 5}, {"sort", "likes"}}},
        {"hf_trending", {{"limit", 5}, {"sort", "likes"}}},
        {"hf_files", {{"repo", FakeHub::kRepo}}},
        {"hf_readme", {{"repo", FakeHub::kRepo}}},
    };
    for (const auto& [name, args] : calls) {
      if (std::string_view(name) == "hf_readme" && !readme_fails) continue;
      // ok, kind and call go through the fixture's own table, so this one has to be named.
      const auto a = testing::call_on(table, name, args);
      EXPECT_FALSE(a.ok) << name;
      // The kind and the cause's code only: the hub's texts and statuses stay out of the answer.
      EXPECT_EQ(a.json, c.answer) << name << " trouble " << static_cast<int>(t);
    }
  }

  // Valid JSON of the wrong shape counts as unreadable too. Here one entry has an id and the other
  // only a modelId, and the whole list is refused instead of being answered in part; below, an
  // object stands where a list belongs.
  hub_.set_models(json::parse(R"([{"id":"a/b"},{"modelId":"c/d","downloads":3}])"));
  EXPECT_EQ(kind("hf_trending", {{"limit", 5}, {"sort", "likes"}}), "backend_unreachable");
  hub_.set_models(json::parse(R"({"id":"a/b"})"));
  EXPECT_EQ(kind("hf_search", {{"query", "a"}, {"limit", 5}}), "backend_unreachable");
}

TEST_F(HubCommands, AGatedRepositorysFilesAndReadmeSayItNeedsApproval) {
  const std::string repo = "google/gemma-gated";
  // The repository gets an empty file list first, so the failure comes from the gate and not from
  // an unknown repository.
  hub_.set_tree(repo, "[]");
  hub_.gate(repo);
  for (const char* command : {"hf_files", "hf_readme"}) {
    const auto a = call(command, {{"repo", repo}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json), json({{"kind", "backend_unreachable"}, {"cause", "needs_approval"}})) << command;
  }
}

TEST_F(HubCommands, FilesAndReadme) {
  const auto files = ok("hf_files", {{"repo", FakeHub::kRepo}});
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0]["path"], "Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(files[0]["lfs_oid_sha256"], "a5f58eb1c3a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aa");
  // A file without an LFS hash carries null under the same key.
  EXPECT_EQ(files[3]["lfs_oid_sha256"], nullptr);

  EXPECT_EQ(ok("hf_readme", {{"repo", FakeHub::kRepo}}), "# Qwen2.5-7B-Instruct GGUF\n\nQuantised with llama.cpp.\n");
  const auto none = call("hf_readme", {{"repo", "owner/no-readme"}});
  EXPECT_TRUE(none.ok);
  // A README that does not exist is a good answer of null. That differs from the repo_not_found
  // trouble above, which is an error with the cause not_found.
  EXPECT_EQ(none.json, "null");
  EXPECT_EQ(kind("hf_readme", {{"repo", "google/gated"}}), "backend_unreachable");

  const auto before = hub_.requests().size();
  // A repo must be one owner and one name. It is not trimmed, so the leading space alone is enough
  // to refuse the first one.
  for (const char* repo : {" owner/repo", "a/b/c", "/repo", "owner/re+po"}) {
    EXPECT_EQ(kind("hf_files", {{"repo", repo}}), "invalid_input") << repo;
    EXPECT_EQ(kind("hf_readme", {{"repo", repo}}), "invalid_input") << repo;
  }
  EXPECT_EQ(hub_.requests().size(), before);
}

TEST_F(HubCommands, AvatarsAreCachedPerTrimmedSlugAndFailuresAreNot) {
  // The two slugs differ only in letter case and have different bytes, so an answer shows which
  // entry it came from.
  avatar("qwen", "QWEN");
  avatar("Qwen", "CAPS");
  testing::LogCapture logs;
  ASSERT_TRUE(log::set_filter("info,quorva_desktop_lib::ipc::commands::models::hf_search=debug"));
  EXPECT_EQ(ok("hf_org_avatar", {{"slug", "  qwen \t"}}), json({{"data_uri", png_uri("QWEN")}}));
  log::set_filter("info");
  // The slug was given as eight characters with its blanks; a length of 4 shows it was trimmed
  // before it was used.
  EXPECT_EQ(logs.field_of("hf org avatar cached", "slug_len"), "4");
  {
    // The enclosing block releases the cache lock before the next command needs it; holding on to
    // it would block that command.
    auto cache = state_->hf_avatar_cache->lock_blocking();
    ASSERT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->begin()->first, "avatar:qwen");
    // The stored value has a v2: mark in front that the page's answer lacks. An entry without the
    // mark is not used, as the older one further down shows.
    EXPECT_EQ(cache->begin()->second, "v2:" + png_uri("QWEN"));
  }
  const auto before = hub_.requests().size();
  EXPECT_EQ(ok("hf_org_avatar", {{"slug", "qwen"}}), json({{"data_uri", png_uri("QWEN")}}));
  EXPECT_EQ(hub_.requests().size(), before);

  // Another letter case is another key, fetched again.
  EXPECT_EQ(ok("hf_org_avatar", {{"slug", "Qwen"}}), json({{"data_uri", png_uri("CAPS")}}));
  EXPECT_GT(hub_.requests().size(), before);

  // A value from an older cache form is fetched again and replaced.
  avatar("old", "NEW");
  state_->hf_avatar_cache->lock_blocking()->insert({"avatar:old", "data:image/png;base64,T0xE"});
  EXPECT_EQ(ok("hf_org_avatar", {{"slug", "old"}}), json({{"data_uri", png_uri("NEW")}}));

  // Failures answer and leave nothing behind; the next call asks the hub again.
  hub_.set_quicksearch("later", {{"orgs", {{{"name", "later"}, {"avatarUrl", hub_.origin(Host::cdn) + "/later.png"}}}}});
  EXPECT_EQ(kind("hf_org_avatar", {{"slug", "later"}}), "backend_unreachable");
  EXPECT_EQ(kind("hf_org_avatar", {{"slug", "ghost"}}), "backend_unreachable");
  hub_.set_quicksearch("far", {{"orgs", {{{"name", "far"}, {"avatarUrl", hub_.origin(Host::foreign) + "/f.png"}}}}});
  // The picture is really there to be had, so the refusal comes from its host, and the empty
  // request list shows it was not even tried.
  hub_.add_picture(Host::foreign, "/f.png", "FAR", "image/png");
  EXPECT_EQ(kind("hf_org_avatar", {{"slug", "far"}}), "backend_unreachable");
  EXPECT_TRUE(hub_.requests_to(Host::foreign).empty());
  hub_.add_picture(Host::cdn, "/later.png", "LATER", "image/png");
  EXPECT_EQ(ok("hf_org_avatar", {{"slug", "later"}}), json({{"data_uri", png_uri("LATER")}}));
  EXPECT_FALSE(state_->hf_avatar_cache->lock_blocking()->contains("avatar:ghost"));
  EXPECT_FALSE(state_->hf_avatar_cache->lock_blocking()->contains("avatar:far"));

  // The command's own check (length, control characters) and the fetch's (a space inside) both refuse.
  const auto sent = hub_.requests().size();
  for (const std::string& bad : {std::string("   "), std::string(97, 'a'), std::string("a\x01"), std::string("a b")})
    EXPECT_EQ(kind("hf_org_avatar", {{"slug", bad}}), "invalid_input") << bad;
  EXPECT_EQ(hub_.requests().size(), sent);
}

TEST_F(HubCommands, TwoCallsForOneNewOwnerBothAnswer) {
  avatar("twin", "TWIN");
  // The slow lookup keeps the first call open while the second arrives, so neither finds a cached
  // picture. The test does not say how many lookups are made, only that both calls are answered.
  hub_.set_slow_delay(std::chrono::milliseconds(300));
  hub_.trouble(Host::hub, "/api/quicksearch", FakeHub::Trouble::slow);
  testing::PendingCall first("hf_org_avatar", R"({"slug":"twin"})");
  // The leading space is trimmed away, so both calls use the key avatar:twin and the cache ends
  // with one entry.
  testing::PendingCall second("hf_org_avatar", R"({"slug":" twin"})");
  ASSERT_TRUE(table_->dispatch(first.call));
  ASSERT_TRUE(table_->dispatch(second.call));
  for (auto* p : {&first, &second}) {
    ASSERT_TRUE(p->answered_within(std::chrono::seconds(20)));
    const auto a = p->answer.get();
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(json::parse(a.json), json({{"data_uri", png_uri("TWIN")}}));
  }
  EXPECT_EQ(state_->hf_avatar_cache->lock_blocking()->size(), 1u);
}

}  // namespace
}  // namespace quorva::ipc::commands::models::hf_search
