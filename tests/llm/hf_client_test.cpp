/*
 * Runs the Hugging Face client against a local fake hub and checks both what it returns and what
 * it sent. The network tests script answers on a FakeHub, pass its endpoints to a client coroutine
 * through run_coro, and then read the recorded requests. Answers have to be set before the call
 * they serve, and requests().back() speaks for the latest call only. Refused input gives
 * InvalidInput with no request sent, an unusable answer gives BadResponse, and a broken transfer
 * gives Network. The parsing and validation tests need no hub.
 */
#include "llm/hf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "crypto/base64.hpp"
#include "support/fake_hub.hpp"
#include "support/ports.hpp"
#include "support/log_capture.hpp"
#include "../runtime/coro_util.hpp"

namespace quorva::llm::hf {
namespace {

using testing::FakeHub;
using testing::run_coro;
using Host = FakeHub::Host;

// Every key a hit is read from, asked for by name (the hub's plain list answer leaves out "lastModified").
const std::string kHitKeys =
    "&expand=downloads&expand=likes&expand=pipeline_tag&expand=library_name&expand=tags&expand=lastModified";

// Two length limits are met at their edges. The whole path may have 512 bytes: 190 + 1 + 190 + 1 +
// 125 + 5 for ".gguf" is 512, and one more "c" is refused. A single name may have 192: 187 + 5
// passes, 188 + 5 does not. The extension matches in either case, but two dots in a row are
// refused even inside a name, as are control characters and non-ASCII letters.
TEST(HfValidators, FilePathsAndTheCommandsRepoIds) {
  struct Case {
    std::string path;
    bool valid;
  } paths[] = {
      {"model.gguf", true},
      {"a/b/Model-Q4_K_M.GGUF", true},
      {std::string(190, 'a') + "/" + std::string(190, 'b') + "/" + std::string(125, 'c') + ".gguf", true},  // 512
      {std::string(190, 'a') + "/" + std::string(190, 'b') + "/" + std::string(126, 'c') + ".gguf", false},
      {std::string(187, 'a') + ".gguf", true},
      {std::string(188, 'a') + ".gguf", false},
      {"", false},
      {"/model.gguf", false},
      {"a/../model.gguf", false},
      {"../model.gguf", false},
      {"model..v2.gguf", false},
      {"a//model.gguf", false},
      {"a/model.gguf/", false},
      {"a\\model.gguf", false},
      {"model.bin", false},
      {"model.gguf.part", false},
      {"mo del.gguf", false},
      {"mod\x01l.gguf", false},
      {"mod\x7fl.gguf", false},
      {"mod\xC2\x85l.gguf", false},
      {"modèl.gguf", false},
  };
  for (const auto& c : paths) EXPECT_EQ(is_valid_file_path(c.path), c.valid) << c.path;

  // Spaces around an id are not trimmed away but make it invalid, and a slash that is already
  // percent-encoded does not count as the separator.
  for (const char* repo : {" owner/repo", "owner/repo ", "a/b/c", "/repo", "owner/", "owner/re+po", "owner/re%2Fpo"})
    EXPECT_FALSE(is_valid_repo_id(repo)) << repo;
}

TEST(HfSearch, QueriesLimitsAndEncodingAsSent) {
  FakeHub hub;
  const auto e = hub.endpoints();
  // Empty, blank, one byte over the limit, a tab inside the text, and U+009F, a control character
  // that takes two bytes in UTF-8.
  for (const std::string& bad : {std::string(), std::string("   "), std::string(129, 'q'), std::string("a\tb"),
                                std::string("a\xC2\x9F")}) {
    auto r = run_coro(search_sorted(bad, 10, HfSort::Downloads, e));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), HfError::InvalidInput);
  }
  // The refusals above must come before any network traffic, so the hub has seen nothing yet.
  EXPECT_TRUE(hub.requests().empty());

  testing::LogCapture logs;
  // The raw text has 131 bytes: two spaces, 128 letters and a tab. It passes because the length is
  // judged after trimming, and the tab is accepted here only because it stands at the end. The
  // limit of 0 is raised to 1.
  ASSERT_TRUE(run_coro(search_sorted("  " + std::string(128, 'q') + "\t", 0, HfSort::Likes, e)).has_value());
  EXPECT_EQ(hub.requests().back().params.find("limit")->second, "1");
  EXPECT_EQ(logs.field_of("hf search", "query_len"), "128");
  EXPECT_EQ(logs.field_of("hf search", "sort"), "likes");

  // The limit of 200 is lowered to 50. The space must go out as %20 and not as "+", and "ü" as its
  // two UTF-8 bytes, C3 BC.
  ASSERT_TRUE(run_coro(search_sorted("qwen ü", 200, HfSort::LastModified, e)).has_value());
  EXPECT_EQ(hub.requests().back().target,
            "/api/models?search=qwen%20%C3%BC&filter=gguf&sort=lastModified&direction=-1&limit=50" + kHitKeys);
  EXPECT_EQ(hub.requests().back().headers.find("User-Agent")->second, "QuorvaDesktop/0.1.0-alpha.1");

  auto hits = run_coro(search_sorted("gguf", 2, HfSort::Trending, e));
  ASSERT_TRUE(hits.has_value());
  // ASSERT and not EXPECT, because the lines below index both hits.
  ASSERT_EQ(hits->size(), 2u);
  const auto& qwen = (*hits)[0];
  EXPECT_EQ(qwen.id, "bartowski/Qwen2.5-7B-Instruct-GGUF");
  EXPECT_EQ(qwen.model_id, qwen.id);
  EXPECT_EQ(qwen.downloads, 120034u);
  EXPECT_EQ(qwen.pipeline_tag, "text-generation");
  EXPECT_EQ(qwen.last_modified, "2024-09-20T08:00:00.000Z");
  const auto& llama = (*hits)[1];
  EXPECT_EQ(llama.model_id, "TheBloke/Llama-2-7B-GGUF") << "from \"id\" when there is no \"modelId\"";
  EXPECT_FALSE(llama.pipeline_tag.has_value());
  EXPECT_FALSE(llama.last_modified.has_value());
  // The written form is fixed down to key order and spelling: "model_id" is in snake case but
  // "lastModified" is not, and absent values are written as null instead of being left out.
  EXPECT_EQ(storage::json::to_compact(llama),
            R"({"id":"TheBloke/Llama-2-7B-GGUF","model_id":"TheBloke/Llama-2-7B-GGUF","downloads":98000,"likes":1200,)"
            R"("pipeline_tag":null,"library_name":null,"tags":["gguf","llama"],"lastModified":null})");
  EXPECT_EQ(testing::LogCapture::field(logs.with_message("hf search returned").back(), "count"), "2");
}

// Only "id" is required of a hit. A missing count or tag list is accepted, but one that is present
// as null, negative or fractional makes the hit unreadable. The text fields differ:
// "pipeline_tag", "lastModified" and "modelId" may be null, while "model_id" may not.
TEST(HfSearch, BrokenHitsAndAnswers) {
  struct Case {
    const char* hits;
    bool ok;
  } cases[] = {
      {R"([{"id":"a/b"}])", true},
      {R"([{"modelId":"a/b"}])", false},
      {R"([{"id":null}])", false},
      {R"([{"id":"a/b","downloads":-1}])", false},
      {R"([{"id":"a/b","downloads":1.5}])", false},
      {R"([{"id":"a/b","likes":null}])", false},
      {R"([{"id":"a/b","tags":null}])", false},
      {R"([{"id":"a/b","model_id":null}])", false},
      {R"([{"id":"a/b","pipeline_tag":null,"lastModified":null,"modelId":null}])", true},
      {R"({"id":"a/b"})", false},
  };
  for (const auto& c : cases) {
    // Reads the text as a list of hits, the shape of a search answer, so one bad hit fails the
    // whole list and a bare object fails as well.
    auto r = storage::json::read_text(c.hits, [](const storage::json::Reader& rd, const storage::json::Node& n) {
      return rd.list(n, [&rd](const storage::json::Node& x) { return HfModelHit::read(rd, x); });
    });
    EXPECT_EQ(r.has_value(), c.ok) << c.hits;
  }
  // The two names differ in letter case only to show which one was taken: "modelId" wins over "id"
  // when both are present.
  auto older = storage::json::from_text<HfModelHit>(R"({"id":"a/b","modelId":"A/B"})");
  EXPECT_EQ(older->model_id, "A/B");

  FakeHub hub;
  // An answer of exactly 1 MiB passes; one byte more does not.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    // The frame is the answer around an empty tag, 26 bytes long. Filling the tag with size - 26
    // letters brings the body to exactly the wanted size, for example 1,048,550 letters for 1 MiB.
    const std::string frame = R"([{"id":"a/b","tags":[""]}])";
    hub.set_models(nlohmann::json::parse(R"([{"id":"a/b","tags":[")" + std::string(size - frame.size(), 't') + R"("]}])"));
    // Guards the test's own arithmetic: if the JSON library wrote the value with other spacing,
    // the body would miss the boundary and the check below would prove nothing.
    ASSERT_EQ(nlohmann::json::parse(R"([{"id":"a/b","tags":[")" + std::string(size - frame.size(), 't') + R"("]}])").dump().size(), size);
    auto r = run_coro(trending(5, HfSort::Downloads, hub.endpoints()));
    EXPECT_EQ(r.has_value(), size == (std::size_t{1} << 20)) << size;
  }
  // The first hit is good and the second has no "id"; the call must fail as a whole and not return
  // the one good hit.
  hub.set_models(nlohmann::json::parse(R"([{"id":"a/b"},{"modelId":"c/d"}])"));
  auto broken = run_coro(search_sorted("x", 5, HfSort::Downloads, hub.endpoints()));
  EXPECT_EQ(broken.error(), HfError::BadResponse);
  // Puts a readable list back, so that the failures below can come only from the trouble being
  // set.
  hub.set_models(nlohmann::json::parse(R"([{"id":"a/b"}])"));
  struct Fail {
    FakeHub::Trouble trouble;
    HfError error;
  } fails[] = {{FakeHub::Trouble::rate_limited, HfError::BadResponse},
               {FakeHub::Trouble::server_error, HfError::BadResponse},
               {FakeHub::Trouble::oversized, HfError::BadResponse},
               {FakeHub::Trouble::cut_body, HfError::Network}};
  for (const auto& f : fails) {
    // Set once for two calls: search and trending use the same path and must report the same
    // error. Only the cut body counts as a network error, since the other three do deliver an
    // answer.
    hub.trouble(Host::hub, "/api/models", f.trouble);
    EXPECT_EQ(run_coro(search_sorted("a", 5, HfSort::Downloads, hub.endpoints())).error(), f.error);
    EXPECT_EQ(run_coro(trending(5, HfSort::Downloads, hub.endpoints())).error(), f.error);
  }
}

TEST(HfRepoInfo, Siblings) {
  auto info = storage::json::from_text<HfRepoInfo>(
      R"({"id":"a/b","siblings":[{"rfilename":"x.gguf","size":5},{"rfilename":"mmproj.gguf"}],"sha":"1"})");
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->siblings.size(), 2u);
  EXPECT_EQ(info->siblings[1].rfilename, "mmproj.gguf");
  // A missing "siblings" key reads as an empty list, whereas a sibling without "rfilename" makes
  // the whole answer unreadable.
  EXPECT_TRUE(storage::json::from_text<HfRepoInfo>(R"({"id":"a/b"})")->siblings.empty());
  EXPECT_FALSE(storage::json::from_text<HfRepoInfo>(R"({"siblings":[{"size":1}]})").has_value());
}

TEST(HfRepoInfo, SiblingSizesAsTheBlobsAnswerGivesThem) {
  struct Case {
    const char* text;
    // The outer optional tells whether the answer reads at all, the inner one whether the file has
    // a size. A null or missing size is therefore a good answer with an empty inner value, while
    // -1, 1.5 or "7" spoils the answer. The first row also shows that the file's own "size" is
    // used and not the 1 inside "lfs".
    std::optional<std::optional<std::uint64_t>> size;  // none: the answer does not read
  } cases[] = {
      {R"({"siblings":[{"rfilename":"m.gguf","size":18446744073709551615,"blobId":"b","lfs":{"size":1}}]})",
       std::optional<std::uint64_t>(18446744073709551615ULL)},
      {R"({"siblings":[{"rfilename":"m.gguf"}]})", std::optional<std::uint64_t>()},
      {R"({"siblings":[{"rfilename":"m.gguf","size":null}]})", std::optional<std::uint64_t>()},
      {R"({"siblings":[{"rfilename":"m.gguf","size":-1}]})", std::nullopt},
      {R"({"siblings":[{"rfilename":"m.gguf","size":1.5}]})", std::nullopt},
      {R"({"siblings":[{"rfilename":"m.gguf","size":"7"}]})", std::nullopt},
      {R"({"siblings":[{"rfilename":"m.gguf","size":1,"size":2}]})", std::nullopt},
      {R"({"siblings":[{"rfilename":"m.gguf","rfilename":"n.gguf"}]})", std::nullopt},
      {R"({"siblings":[{"rfilename":7}]})", std::nullopt},
      {R"({"siblings":{"rfilename":"m.gguf"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = storage::json::from_text<HfRepoInfo>(c.text);
    // Stops at a mismatch, so the inner optional below is only read when the row has one.
    ASSERT_EQ(info.has_value(), c.size.has_value()) << c.text;
    if (info) {
      EXPECT_EQ(info->siblings.at(0).size, *c.size) << c.text;
    }
  }
}

TEST(HfTrending, LimitAndQueryOrder) {
  FakeHub hub;
  testing::LogCapture logs;
  // The limit is held between 1 and 20: 0 is sent as 1, both 21 and 1000 as 20, and 7 goes through
  // unchanged.
  for (auto [given, sent] : {std::pair{0u, "1"}, std::pair{21u, "20"}, std::pair{1000u, "20"}, std::pair{7u, "7"}}) {
    ASSERT_TRUE(run_coro(trending(given, HfSort::Trending, hub.endpoints())).has_value());
    EXPECT_EQ(hub.requests().back().target,
              std::string("/api/models?filter=gguf&sort=trendingScore&direction=-1&limit=") + sent + kHitKeys);
  }
  EXPECT_EQ(logs.field_of("hf trending", "sort"), "trendingScore");
  EXPECT_EQ(logs.field_of("hf trending returned", "count"), "1");
  // The window has its own spelling of the sort names. The hub's "lastModified" and
  // "trendingScore" are refused here, and neither letter case nor a leading space is forgiven.
  EXPECT_EQ(sort_from_window("last_modified"), HfSort::LastModified);
  for (const char* bad : {"Likes", "lastModified", "trendingScore", " likes"}) EXPECT_FALSE(sort_from_window(bad)) << bad;
}

TEST(HfFiles, TheTreeSelectionAndLfsRules) {
  FakeHub hub;
  testing::LogCapture logs;
  auto files = run_coro(list_files(FakeHub::kRepo, hub.endpoints()));
  ASSERT_TRUE(files.has_value());
  const std::string oid = "a5f58eb1c3a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aa";
  // The expected list shows the rules for the checksum: an oid of the wrong length is dropped but
  // the file and its size stay, and a file without a checksum is still listed. "Q8_0.GGUF" is kept
  // although its extension is in capitals.
  const std::vector<HfFile> expected{
      {"Qwen2.5-7B-Instruct-Q4_K_M.gguf", 4683074240, oid},
      {"Qwen2.5-7B-Instruct-Q8_0.GGUF", 1234, oid},
      {"short-oid.gguf", 4000000000, std::nullopt},
      {"tiny.gguf", 77, std::nullopt},
  };
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(hub.requests().back().target, std::string("/api/models/") + FakeHub::kRepo + "/tree/main");
  EXPECT_EQ(logs.field_of("hf tree returned gguf files", "count"), "4");
  EXPECT_EQ(storage::json::to_compact((*files)[3]), R"({"path":"tiny.gguf","size":77,"lfs_oid_sha256":null})");

  // Later refusals are compared with this count, since the hub has already served a request in
  // this test.
  const auto before = hub.requests().size();
  for (const char* bad : {" owner/repo", "a/b/c", "owner/", "/repo", "owner/re+po", "owner/re%po"})
    EXPECT_EQ(run_coro(list_files(bad, hub.endpoints())).error(), HfError::InvalidInput) << bad;
  EXPECT_EQ(hub.requests().size(), before);

  // The first oid has the right length, 63 + 1 = 64, but "g" is not a hex digit, so it is dropped.
  // The file keeps its size of 9, which is given only inside "lfs". The second file has "lfs" as
  // null, which reads like a missing one.
  hub.set_tree("o/g", R"([{"type":"file","path":"x.gguf","lfs":{"oid":")" + std::string(63, 'a') + "g" +
                          R"(","size":9}},{"type":"file","path":"y.gguf","size":3,"lfs":null}])");
  auto odd = run_coro(list_files("o/g", hub.endpoints()));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, (std::vector<HfFile>{{"x.gguf", 9, std::nullopt}, {"y.gguf", 3, std::nullopt}}));
  // An entry without a path is not skipped; it fails the whole list.
  hub.set_tree("o/missing-path", R"([{"type":"file","size":3}])");
  EXPECT_EQ(run_coro(list_files("o/missing-path", hub.endpoints())).error(), HfError::BadResponse);
  EXPECT_EQ(run_coro(list_files("o/unknown", hub.endpoints())).error(), HfError::BadResponse) << "401";
}

TEST(HfReadme, NoneGatedAndTheCut) {
  FakeHub hub;
  const auto e = hub.endpoints();
  auto text = run_coro(readme(FakeHub::kRepo, e));
  ASSERT_TRUE(text.has_value());
  // The result has two layers: the outer one fails when the README could not be fetched, the inner
  // one is empty when the repository simply has none. Both must be checked before the text is
  // read.
  ASSERT_TRUE(text->has_value());
  EXPECT_TRUE((*text)->starts_with("# Qwen2.5"));
  EXPECT_EQ(hub.requests().back().target, std::string("/") + FakeHub::kRepo + "/raw/main/README.md");

  auto none = run_coro(readme("owner/no-readme", e));
  ASSERT_TRUE(none.has_value());
  // A missing README is a normal answer, not an error, unlike the gated repository below.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(run_coro(readme("google/gated", e)).error(), HfError::BadResponse);
  EXPECT_EQ(run_coro(readme("owner/re po", e)).error(), HfError::InvalidInput);

  // A text of exactly the kept size comes back whole, with nothing cut or replaced.
  hub.set_readme("o/exact", 200, std::string(kReadmeKeptBytes, 'r'));
  EXPECT_EQ(run_coro(readme("o/exact", e))->value(), std::string(kReadmeKeptBytes, 'r'));

  // 204,799 ASCII bytes, then a three-byte character across the cut.
  std::string long_text(kReadmeKeptBytes - 1, 'l');
  // The euro sign is E2 82 AC, and only its first byte falls inside the kept part.
  long_text += "\xE2\x82\xAC";
  // Fills the text up to 300,000 bytes, well past the cut.
  long_text += std::string(300'000 - long_text.size(), 'm');
  hub.set_readme("o/long", 200, long_text);
  // Created only now, so the README calls above leave no records in it and the lookup below finds
  // the long one.
  testing::LogCapture logs;
  auto cut = run_coro(readme("o/long", e));
  ASSERT_TRUE(cut.has_value());
  // The lone E2 is replaced by U+FFFD, which takes three bytes itself. The result is 204,799 + 3 =
  // 204,802 bytes, two more than the kept size, and that is the figure expected in the log.
  EXPECT_EQ(**cut, std::string(kReadmeKeptBytes - 1, 'l') + "\xEF\xBF\xBD");
  EXPECT_EQ(logs.field_of("hf readme returned", "bytes"), std::to_string(kReadmeKeptBytes + 2));
}

// Only the length matters to the tests that use this; the bytes are not a picture that could be
// decoded.
std::string png_bytes(std::size_t n) { return std::string(n, '\x89'); }

// A failure keeps its code and tells why the hub gave nothing usable, as far as its answer said.
TEST(HfCauses, TheFileListAndReadmeTellWhyTheyFailed) {
  using Code = runtime::http::Cause::Code;
  using runtime::http::Cause;
  const std::string repo = "google/gemma-gated";
  const std::string tree = "/api/models/" + repo + "/tree/main";
  const std::string readme_path = "/" + repo + "/raw/main/README.md";
  struct Case {
    const char* what;
    std::function<void(FakeHub&)> set_up;
    // Compared as a whole, so the error code, the cause and any number of seconds to wait must all
    // match. The other tests compare with a bare HfError.
    HfFailure expected;
  } cases[] = {
      {"gated", [&](FakeHub& h) { h.gate(repo); }, {HfError::BadResponse, Cause{Code::needs_approval}}},
      {"gated, named in the body only",
       [&](FakeHub& h) {
         // The file list and the README are separate requests, so each case has to spoil both
         // paths.
         h.trouble(Host::hub, tree, FakeHub::Trouble::gated_in_body);
         h.trouble(Host::hub, readme_path, FakeHub::Trouble::gated_in_body);
       },
       {HfError::BadResponse, Cause{Code::needs_approval}}},
      {"429 with the hub's RateLimit field",
       [&](FakeHub& h) {
         h.trouble(Host::hub, tree, FakeHub::Trouble::rate_limited);
         h.trouble(Host::hub, readme_path, FakeHub::Trouble::rate_limited);
       },
       {HfError::BadResponse, Cause{Code::rate_limited, 187}}},
      {"429 with Retry-After, which wins",
       [&](FakeHub& h) {
         // Both fields are sent with different waits, 30 and 187, so the expected 30 shows which
         // one was used.
         for (const auto& p : {tree, readme_path})
           h.answer(Host::hub, p, 429, {{"Retry-After", "30"}, {"RateLimit", "\"api\";r=0;t=187"}});
       },
       {HfError::BadResponse, Cause{Code::rate_limited, 30}}},
      {"429 naming no wait",
       [&](FakeHub& h) {
         // With no header to read a wait from, the cause must still say rate_limited, but without
         // seconds.
         for (const auto& p : {tree, readme_path}) h.answer(Host::hub, p, 429);
       },
       {HfError::BadResponse, Cause{Code::rate_limited}}},
      {"500",
       [&](FakeHub& h) {
         h.trouble(Host::hub, tree, FakeHub::Trouble::server_error);
         h.trouble(Host::hub, readme_path, FakeHub::Trouble::server_error);
       },
       {HfError::BadResponse, Cause{Code::server_error}}},
      {"401 RepoNotFound",
       [&](FakeHub& h) {
         h.trouble(Host::hub, tree, FakeHub::Trouble::repo_not_found);
         h.trouble(Host::hub, readme_path, FakeHub::Trouble::repo_not_found);
       },
       {HfError::BadResponse, Cause{Code::not_found}}},
      {"403 without a code", [&](FakeHub& h) { for (const auto& p : {tree, readme_path}) h.answer(Host::hub, p, 403); },
       {HfError::BadResponse, Cause{Code::refused}}},
      {"400", [&](FakeHub& h) { for (const auto& p : {tree, readme_path}) h.answer(Host::hub, p, 400); },
       {HfError::BadResponse, Cause{Code::refused}}},
      {"401 without a code, as a missing repository is answered to a caller without an account",
       [&](FakeHub& h) {
         // The same status as in the next case. Only the message in the body tells them apart, and
         // without a hint of restricted access the repository counts as not found.
         for (const auto& p : {tree, readme_path})
           h.answer(Host::hub, p, 401, {}, R"({"error":"Invalid username or password."})");
       },
       {HfError::BadResponse, Cause{Code::not_found}}},
      {"401 without a code whose message says the repository is restricted",
       [&](FakeHub& h) {
         // No error code is given here, so the cause can come only from the wording of the
         // message.
         for (const auto& p : {tree, readme_path})
           h.answer(Host::hub, p, 401, {},
                    R"({"error":"Access to model google/gemma-gated is restricted. You must have access to it and be authenticated to access it. Please log in."})");
       },
       {HfError::BadResponse, Cause{Code::needs_approval}}},
      {"a cut body",
       [&](FakeHub& h) {
         h.trouble(Host::hub, tree, FakeHub::Trouble::cut_body);
         h.trouble(Host::hub, readme_path, FakeHub::Trouble::cut_body);
       },
       {HfError::Network, Cause{Code::offline}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new hub for each case, so that trouble set for one row cannot reach the next.
    FakeHub hub;
    // The repository is first given a good file list and README, and only then does set_up spoil
    // them. Without this the calls could fail merely because the repository is unknown, and the
    // case would not test its own cause.
    hub.set_tree(repo, "[]");
    hub.set_readme(repo, 200, "# Gemma\n");
    c.set_up(hub);
    const auto files = run_coro(list_files(repo, hub.endpoints()));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error(), c.expected);
    const auto text = run_coro(readme(repo, hub.endpoints()));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), c.expected);
  }

  FakeHub hub;
  // A repository the hub does not hold, and an answer that does not read.
  EXPECT_EQ(run_coro(list_files("o/unknown", hub.endpoints())).error(), (HfFailure{HfError::BadResponse, Cause{Code::not_found}}));
  // The status is good but the body is not complete JSON, so the cause is unreadable and not a
  // refusal.
  hub.set_tree("o/broken", "{");
  EXPECT_EQ(run_coro(list_files("o/broken", hub.endpoints())).error(),
            (HfFailure{HfError::BadResponse, Cause{Code::unreadable}}));
  // An answer that is too large shares the cause with one that does not parse: in both cases the
  // hub replied but nothing could be used.
  hub.trouble(Host::hub, "/api/models", FakeHub::Trouble::oversized);
  EXPECT_EQ(run_coro(trending(5, HfSort::Downloads, hub.endpoints())).error(),
            (HfFailure{HfError::BadResponse, Cause{Code::unreadable}}));
  hub.trouble(Host::hub, "/api/models", FakeHub::Trouble::server_error);
  EXPECT_EQ(run_coro(search_sorted("qwen", 5, HfSort::Downloads, hub.endpoints())).error(),
            (HfFailure{HfError::BadResponse, Cause{Code::server_error}}));
  // A search answered with a page that is not JSON at all.
  hub.answer(Host::hub, "/api/models", 200, {}, "<html>maintenance</html>");
  EXPECT_EQ(run_coro(search_sorted("qwen", 5, HfSort::Downloads, hub.endpoints())).error(),
            (HfFailure{HfError::BadResponse, Cause{Code::unreadable}}));
  // Nothing listens on a reserved port.
  const auto port = testing::reserve_port();
  // The port is dereferenced below, so the test has to stop here if none could be reserved.
  ASSERT_TRUE(port);
  auto nowhere = hub.endpoints();
  // Only the copy is redirected; the hub's own endpoints stay as they were.
  nowhere.hub_web_base = "http://127.0.0.1:" + std::to_string(*port);
  EXPECT_EQ(run_coro(search_sorted("qwen", 5, HfSort::Downloads, nowhere)).error(),
            (HfFailure{HfError::Network, Cause{Code::offline}}));
}

TEST(HfAvatar, MatchingFetchingAndMediaTypes) {
  FakeHub hub;
  const auto e = hub.endpoints();
  const std::string cdn = hub.origin(Host::cdn);
  // The hub lists "qwen" while the caller asks for "Qwen", so the match has to ignore letter case.
  hub.set_quicksearch("Qwen", {{"orgs", {{{"name", "qwen"}, {"avatarUrl", cdn + "/v1/production/uploads/q.png"}}}}});
  // The parameter after the semicolon must not reach the data address, which is expected to hold
  // plain image/png.
  hub.add_picture(Host::cdn, "/v1/production/uploads/q.png", "PNG!", "image/png; charset=binary");
  auto uri = run_coro(org_avatar("Qwen", e));
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, "data:image/png;base64," + crypto::base64::encode(std::string_view("PNG!")));
  EXPECT_EQ(hub.requests_to(Host::hub).back().target, "/api/quicksearch?q=Qwen");

  // A site-relative address, through "users" when the matching org has no text address.
  hub.set_quicksearch("TheBloke", {{"orgs", {{{"name", "thebloke"}, {"avatarUrl", nullptr}}}},
                                   {"users", {{{"user", "TheBloke"}, {"avatarUrl", "/avatars/b.svg"}}}}});
  // The picture comes without a content type, so image/svg+xml can only be taken from the ".svg"
  // ending.
  hub.add_picture(Host::hub, "/avatars/b.svg", "<svg/>", "");
  EXPECT_EQ(run_coro(org_avatar("TheBloke", e)).value(), "data:image/svg+xml;base64," + crypto::base64::encode(std::string_view("<svg/>")));

  // A usable image type in the header wins, as image/gif does over ".png". Otherwise the ending of
  // the address decides, as for application/octet-stream and for "IMAGE/PNG", whose capitals are
  // not recognised. The ending is looked for in the whole address including the query, so
  // "/a.bin?x=.webp" gives image/webp. With neither, the type is image/png.
  struct Type {
    const char* path;
    const char* content_type;
    const char* media;
  } types[] = {
      {"/a.jpeg", "application/octet-stream", "image/jpeg"},
      {"/a.jpeg", "IMAGE/PNG", "image/jpeg"},
      {"/a.bin?x=.webp", "", "image/webp"},
      {"/a", "", "image/png"},
      {"/a.png", "image/gif", "image/gif"},
  };
  int n = 0;
  for (const auto& t : types) {
    const std::string slug = fmt::format("t{}", n++);
    // n has already been raised here, so slug t0 goes with path /p1. Each case only needs a path
    // of its own, which keeps two rows with "/a.jpeg" apart.
    const std::string path = "/p" + std::to_string(n) + t.path;
    hub.set_quicksearch(slug, {{"orgs", {{{"name", slug}, {"avatarUrl", cdn + path}}}}});
    // The picture is registered without its query, while the address given to the client keeps it.
    hub.add_picture(Host::cdn, path.substr(0, path.find('?')), "x", t.content_type);
    auto got = run_coro(org_avatar(slug, e));
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_TRUE(got->starts_with(std::string("data:") + t.media + ";base64,")) << path << " " << *got;
  }

  // The 524,288-byte boundary.
  hub.set_quicksearch("edge", {{"orgs", {{{"name", "edge"}, {"avatarUrl", cdn + "/edge.png"}}}}});
  // A picture of exactly the limit is accepted, and one byte more makes the call fail instead of
  // being cut short.
  hub.add_picture(Host::cdn, "/edge.png", png_bytes(kAvatarMaxBytes), "image/png");
  EXPECT_TRUE(run_coro(org_avatar("edge", e)).has_value());
  hub.set_quicksearch("big", {{"orgs", {{{"name", "big"}, {"avatarUrl", cdn + "/big.png"}}}}});
  hub.add_picture(Host::cdn, "/big.png", png_bytes(kAvatarMaxBytes + 1), "image/png");
  EXPECT_EQ(run_coro(org_avatar("big", e)).error(), HfError::BadResponse);

  // Not listed, an empty address, a missing picture, a refused slug.
  EXPECT_EQ(run_coro(org_avatar("ghost", e)).error(), HfError::BadResponse);
  // The entry matches but its address is empty, which ends like a slug that is not listed at all.
  hub.set_quicksearch("empty", {{"users", {{{"user", "empty"}, {"avatarUrl", ""}}}}});
  EXPECT_EQ(run_coro(org_avatar("empty", e)).error(), HfError::BadResponse);
  hub.set_quicksearch("gone", {{"orgs", {{{"name", "gone"}, {"avatarUrl", cdn + "/nothing.png"}}}}});
  EXPECT_EQ(run_coro(org_avatar("gone", e)).error(), HfError::BadResponse);
  const auto before = hub.requests().size();
  // These slugs are refused before the quick search is asked, as the unchanged request count below
  // shows.
  for (const std::string& bad : {std::string("a b"), std::string(97, 'a'), std::string(), std::string("a/b")})
    EXPECT_EQ(run_coro(org_avatar(bad, e)).error(), HfError::InvalidInput) << bad;
  EXPECT_EQ(hub.requests().size(), before);
}

// An absolute picture address comes from the hub's answer, so the client must check it before it
// connects. The test looks at the requests as well as the error, because a failed call alone would
// not prove that nothing was fetched.
TEST(HfAvatar, HostileAddressesAreNeverFetched) {
  FakeHub hub;
  const auto e = hub.endpoints();
  const std::string foreign = hub.origin(Host::foreign);
  // Drops the scheme to leave host and port, from which the addresses below are put together.
  const std::string foreign_hostport = foreign.substr(std::string("http://").size());
  const std::string hub_hostport = hub.origin(Host::hub).substr(std::string("http://").size());
  // Pictures everywhere, so a fetch that should not happen would succeed.
  hub.add_picture(Host::foreign, "/evil.png", "EVIL", "image/png");
  hub.add_picture(Host::hub, "/avatars/x.png", "X", "image/png");
  hub.add_picture(Host::hub, "/x.png", "X", "image/png");
  // Each address differs from an accepted one in some part of its origin. In the second, the hub's
  // name stands before the "@" and is only user information, so the real host is the foreign one.
  // Others add a login, lengthen the host name, change the scheme, or write the host as localhost
  // with the hub's port, which is not taken as the same origin.
  const std::string hostile[] = {
      foreign + "/evil.png",
      "http://" + hub_hostport + "@" + foreign_hostport + "/evil.png",
      "http://user:pw@" + hub_hostport + "/avatars/x.png",
      "http://" + hub_hostport + ".evil.example/x.png",
      "https://" + hub_hostport + "/x.png",
      "http://localhost:" + hub_hostport.substr(hub_hostport.find(':') + 1) + "/x.png",
      "ftp://" + hub_hostport + "/x.png",
  };
  int n = 0;
  for (const auto& url : hostile) {
    const std::string slug = fmt::format("h{}", n++);
    hub.set_quicksearch(slug, {{"orgs", {{{"name", slug}, {"avatarUrl", url}}}}});
    EXPECT_EQ(run_coro(org_avatar(slug, e)).error(), HfError::BadResponse) << url;
  }
  // Checked after the loop, so it covers all the addresses at once.
  EXPECT_TRUE(hub.requests_to(Host::foreign).empty());
  // Several of the addresses lead to the hub's own host, where the pictures do exist, so the hub's
  // requests must be looked at too: only the quick searches may have arrived.
  for (const auto& r : hub.requests_to(Host::hub)) EXPECT_EQ(r.path, "/api/quicksearch") << r.target;

  // A site-relative address stays on the hub, whatever it looks like.
  hub.set_quicksearch("rel", {{"orgs", {{{"name", "rel"}, {"avatarUrl", "//" + foreign_hostport + "/evil.png"}}}}});
  // A browser would take an address starting with "//" as naming another host. Here it is joined
  // to the hub's origin as a plain path, where no picture exists, so the call fails.
  EXPECT_EQ(run_coro(org_avatar("rel", e)).error(), HfError::BadResponse);
  EXPECT_TRUE(hub.requests_to(Host::foreign).empty());
  // Shows that the fetch was really made and went to the hub, with the foreign host as mere text
  // in the path.
  EXPECT_EQ(hub.requests_to(Host::hub).back().path, "//" + foreign_hostport + "/evil.png");
}

}  // namespace
}  // namespace quorva::llm::hf
