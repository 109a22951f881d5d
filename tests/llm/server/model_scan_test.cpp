/*
 * Checks the scan that turns directories of model files into the window's list and the shorter one
 * for phones. Tests write real files, run the scan, then look at the returned rows, at the sidecar
 * JSON beside a model, or at captured log lines. A sidecar is both input and output: it can
 * override id, label, repo and capabilities, and the scan rewrites it when a projector is found or
 * has gone stale. So the order of writing, scanning and reading back matters. The last two tests
 * build rows by hand and check only their JSON.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "llm/server/model_files_fixture.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/sidecar.hpp"
#include "storage/json.hpp"
#include "support/gguf_writer.hpp"

namespace quorva::llm::server::scan {
namespace {

namespace fs = std::filesystem;
using sidecar::ModelSidecar;
using sidecar::read_sidecar;
using sidecar::sidecar_path_for;
using testing::read_file;
using testing::write_file;

// The base fixture supplies dir_a_, dir_b_ and the helpers: model() writes a file and returns its
// path, sidecar() writes the JSON beside it, and set_model_dirs() changes which directories
// scan_models searches.
class ModelScan : public testing::ModelFilesTest {
 protected:
  static std::vector<std::string> ids(const std::vector<ModelInfo>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }
};

// Five entries go in and two come out. The projector is left out although its name is in capitals,
// notes.txt has the wrong ending, and nested/deep.gguf is out of reach because subdirectories are
// not searched.
TEST_F(ModelScan, ListsModelsButNotProjectors) {
  model(dir_a_, "model-Q4_K_M.gguf");
  model(dir_a_, "MMPROJ-x.GGUF");
  model(dir_a_, "notes.txt");
  fs::create_directories(dir_a_ / "sub.gguf");  // not entered, yet listed by name like any entry
  model(dir_a_ / "nested", "deep.gguf");
  auto list = scan_models_dirs({dir_a_});
  // Directory iteration has no defined order, so sort before comparing with a fixed list.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(ids(list), (std::vector<std::string>{"model-Q4_K_M", "sub"}));
}

// Ids must be unique in the list, because a model is later looked up by its id. On a clash the
// model found first is kept, and directories are searched in the order given.
TEST_F(ModelScan, FirstDirectoryWinsAndSidecarIdsDeduplicate) {
  model(dir_a_, "same.gguf");
  model(dir_b_, "same.gguf");
  EXPECT_EQ(ids(scan_models_dirs({dir_a_, dir_b_})), std::vector<std::string>{"same"});

  // With different sidecar ids both are listed, under those ids.
  sidecar(dir_a_ / "same.gguf", record("first"));
  sidecar(dir_b_ / "same.gguf", record("second"));
  EXPECT_EQ(ids(scan_models_dirs({dir_a_, dir_b_})), (std::vector<std::string>{"first", "second"}));

  // A later model whose sidecar id is an earlier model's stem is hidden.
  fs::remove(sidecar_path_for(dir_b_ / "same.gguf"));
  fs::remove(sidecar_path_for(dir_a_ / "same.gguf"));
  model(dir_a_, "A.gguf");
  model(dir_b_, "B.gguf");
  sidecar(dir_b_ / "B.gguf", record("A"));
  const auto list = scan_models_dirs({dir_a_, dir_b_});
  // B.gguf would be listed as "A", but A.gguf already took that id from its stem. The two
  // same.gguf files clash again now that their sidecars are gone, so four files give two rows, and
  // B does not reappear under its own stem.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& m) { return m.id == "A"; }), 1);
  EXPECT_EQ(list.size(), 2u);  // same, A
}

TEST_F(ModelScan, EmptyUnreadableOrNoDirectoriesGiveAnEmptyList) {
  EXPECT_TRUE(scan_models_dirs({}).empty());
  EXPECT_TRUE(scan_models_dirs({dir_a_}).empty());
  EXPECT_TRUE(scan_models_dirs({home_.home() / "missing"}).empty());
}

TEST_F(ModelScan, ScanModelsFallsBackToTheDefaultDirectory) {
  // An empty setting means the models directory under the application data. The file in dir_a_
  // shows that a directory which is not configured is not searched; further down, a configured
  // directory replaces the default one.
  set_model_dirs({});
  model(home_.app_data() / "models", "default.gguf");
  model(dir_a_, "elsewhere.gguf");
  EXPECT_EQ(ids(scan_models(places())), std::vector<std::string>{"default"});
  set_model_dirs({dir_a_});
  EXPECT_EQ(ids(scan_models(places())), std::vector<std::string>{"elsewhere"});
}

TEST_F(ModelScan, ClearsAStaleProjectorOnceAndLeavesTheFileAlone) {
  const auto m = model(dir_a_, "gemma-3-4b-it.Q8_0.gguf");
  const auto gone = dir_a_ / "mmproj-gemma-3-4b-it-f16.gguf";
  // Placed in dir_b_ so that scanning dir_a_ does not meet it as a sibling. The path in gone, by
  // contrast, is never written, so the first sidecar points to a missing file.
  const auto other = model(dir_b_, "mmproj-llava-f16.gguf");
  ModelSidecar s = record("gemma", gone);
  s.user_label = "My Gemma";
  sidecar(m, s);

  testing::LogCapture logs;
  auto list = scan_models_dirs({dir_a_});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].mmproj_present);
  EXPECT_EQ(list[0].name, "My Gemma");
  EXPECT_EQ(read_sidecar(m)->mmproj_path, std::nullopt);
  EXPECT_EQ(read_sidecar(m)->user_label, "My Gemma");
  // The first scan already saved the repaired sidecar, so this one has nothing to clear and the
  // count stays at one. Without that save the message would come back at each scan.
  scan_models_dirs({dir_a_});
  EXPECT_EQ(logs.count("scan: clearing stale mmproj_path from sidecar (mismatched or missing)"), 1u);

  // A projector that exists but belongs to another model is stale too; the file stays.
  sidecar(m, record("gemma", other));
  list = scan_models_dirs({dir_a_});
  EXPECT_FALSE(list[0].mmproj_present);
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(logs.count("scan: clearing stale mmproj_path from sidecar (mismatched or missing)"), 2u);
}

// The two files are paired by the name they share, Qwen2-VL-7B-Instruct, although their endings
// Q4_K_M and f16 differ. No sidecar exists yet, so the one read back was written by the scan.
TEST_F(ModelScan, RecordsASiblingProjectorCreatingTheSidecar) {
  const auto m = model(dir_a_, "Qwen2-VL-7B-Instruct-Q4_K_M.gguf");
  const auto proj = model(dir_a_, "mmproj-Qwen2-VL-7B-Instruct-f16.gguf");
  auto list = scan_models_dirs({dir_a_});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].mmproj_present);
  EXPECT_TRUE(list[0].vision_supported);
  auto sc = read_sidecar(m);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->id, "Qwen2-VL-7B-Instruct-Q4_K_M");
  EXPECT_EQ(sc->size_bytes, fs::file_size(m));
  EXPECT_EQ(sc->mmproj_path, proj);
  EXPECT_FALSE(sc->vision_embedded);

  // An existing sidecar keeps its other fields when the projector is recorded.
  fs::remove(sidecar_path_for(m));
  // This id differs from the stem on purpose. If the scan built a fresh record instead of updating
  // the one on disk, the id would turn back into the stem and the repo and label would be lost.
  ModelSidecar s = record("installed-id");
  s.repo = "owner/repo";
  s.user_label = "Label";
  sidecar(m, s);
  list = scan_models_dirs({dir_a_});
  sc = read_sidecar(m);
  EXPECT_EQ(sc->mmproj_path, proj);
  EXPECT_EQ(sc->user_label, "Label");
  EXPECT_EQ(list[0].id, "installed-id");
  EXPECT_EQ(list[0].repo, "owner/repo");
}

// The projector beside the model gives the scan something to record, and the sidecar in place is
// JSON cut off inside a string. Overwriting it would lose the user's label, so its bytes are kept
// under a name ending in .json.unreadable.
TEST_F(ModelScan, AnUnreadableSidecarReplacedByTheScanIsKeptAside) {
  const auto m = model(dir_a_, "llava-v1.6-Q4_K.gguf");
  model(dir_a_, "mmproj-llava-v1.6-f16.gguf");
  write_file(sidecar_path_for(m), R"({"id":"llava","user_label":"half-writ)");
  scan_models_dirs({dir_a_});
  EXPECT_EQ(read_file(dir_a_ / "llava-v1.6-Q4_K.json.unreadable"), R"({"id":"llava","user_label":"half-writ)");
  // The new id comes from the stem. The damaged text had an id too, "llava", but nothing is
  // salvaged from it.
  EXPECT_EQ(read_sidecar(m)->id, "llava-v1.6-Q4_K");
}

TEST_F(ModelScan, TextOnlyModelKeepsItsSidecarLabelIdAndRepo) {
  const auto m = model(dir_a_, "phi-3-mini-Q4_K_M.gguf", testing::gguf_bytes("phi3", "Phi 3 Mini"));
  ModelSidecar s = record("owner-repo-phi-3-mini-Q4_K_M.gguf");
  s.repo = "owner/repo";
  s.user_label = "Pocket Phi";
  sidecar(m, s);
  // Raw text rather than parsed fields, so that even a rewrite with the same values in another
  // layout would be noticed. With no projector involved, the scan must not write.
  const std::string before = read_file(sidecar_path_for(m));

  const auto list = scan_models_dirs({dir_a_}, std::string("owner-repo-phi-3-mini-Q4_K_M.gguf"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "owner-repo-phi-3-mini-Q4_K_M.gguf");
  EXPECT_EQ(list[0].name, "Pocket Phi");
  EXPECT_EQ(list[0].repo, "owner/repo");
  EXPECT_TRUE(list[0].active);
  EXPECT_FALSE(list[0].mmproj_present);
  EXPECT_EQ(read_file(sidecar_path_for(m)), before);
  // The listed id resolves back to the file.
  EXPECT_EQ(sidecar::resolve_model_path(places(), list[0].id), m);
}

// An empty label counts as no label, so the name comes from the header. A repo of only spaces and
// tabs counts as absent, and its key is then left out, not written as null.
TEST_F(ModelScan, EmptyLabelAndBlankRepoFallBack) {
  const auto m = model(dir_a_, "mistral-7b-Q4_K_M.gguf", testing::gguf_bytes("llama", "Mistral-7B-v0.3"));
  ModelSidecar s = record("mistral-7b-Q4_K_M");
  s.user_label = "";
  s.repo = " \t ";
  sidecar(m, s);
  const auto list = scan_models_dirs({dir_a_});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Mistral-7B-v0.3");
  EXPECT_EQ(list[0].repo, std::nullopt);
  const std::string text = storage::json::to_compact(list[0]);
  EXPECT_EQ(text.find("\"repo\""), std::string::npos);
}

TEST_F(ModelScan, ActiveComparesTheListedIdExactly) {
  model(dir_a_, "one.gguf");
  model(dir_a_, "two.gguf");
  // No active id, one that differs only in case, and one that names no model: none of them may
  // mark a row.
  for (const std::optional<std::string>& active : {std::optional<std::string>{}, std::optional<std::string>{"ONE"},
                                                   std::optional<std::string>{"three"}}) {
    for (const auto& m : scan_models_dirs({dir_a_}, active)) EXPECT_FALSE(m.active) << m.id;
  }
  int active = 0;
  for (const auto& m : scan_models_dirs({dir_a_}, std::string("two"))) active += m.active;
  EXPECT_EQ(active, 1);
}

// Hostile headers, and headers that break the format's rules: listed as ever, but marked unreadable with the
// reason for the window, and unreadable for the phones.
TEST_F(ModelScan, HostileHeadersAreListedButMarkedUnreadable) {
  namespace g = testing::gguf;
  // 2 to the power of 62, used as a count or a length. A reader that reserved memory or multiplied
  // sizes from it before comparing it with the file's size could run out of memory or overflow.
  constexpr std::uint64_t kHuge = 1ull << 62;
  auto good = [] { return testing::gguf_bytes("qwen2", "Good"); };
  // Each pair is a file stem and the bytes to put in it. Where the damage comes late, as after
  // four good values, the earlier values must not save the file: its header is unreadable as a
  // whole.
  const std::pair<std::string, std::string> hostile[] = {
      {"magic-only", "GGUF"},
      {"not-gguf", "GGML" + good().substr(4)},
      {"empty", ""},
      {"version-99", g::Writer(99).kv("general.architecture", g::str("llama")).bytes()},
      {"version-0", g::Writer(0).kv("general.architecture", g::str("llama")).bytes()},
      {"kv-count-2p62", g::Writer().kv("general.architecture", g::str("llama")).kv_count(kHuge).bytes()},
      {"tensor-count-2p62", g::Writer().kv("general.architecture", g::str("llama")).tensor_count(kHuge).bytes()},
      {"template-8gib",
       g::Writer().kv("general.architecture", g::str("llama"))
           .kv("tokenizer.chat_template", g::str_with_length("{{ x }}", 8ull << 30)).bytes()},
      {"array-2p62", g::Writer().kv("tokenizer.ggml.scores", g::raw_array(g::F32, kHuge)).bytes()},
      {"key-length-2p62", g::Writer().kv_key_length("general.name", kHuge, g::str("x")).bytes()},
      {"unknown-type", g::Writer().kv("general.architecture", g::str("llama")).kv("x", g::scalar(99, 0)).bytes()},
      {"damage-after-four-values",
       g::Writer().kv("general.architecture", g::str("llama")).kv("general.name", g::str("n"))
           .kv("tokenizer.chat_template", g::str("t")).kv("general.parameter_count", g::u64(7))
           .kv("later", g::scalar(99, 0)).bytes()},
      {"tensor-nine-dims", g::Writer().kv("general.architecture", g::str("llama"))
                               .tensor("blk.0", {1, 1, 1, 1, 1, 1, 1, 1, 1}).bytes()},
      {"truncated", good().substr(0, good().size() - 3)},
      {"cut-at-14", good().substr(0, 14)},
      {"alignment-3", g::Writer().kv("general.architecture", g::str("llama")).kv("general.alignment", g::u32(3))
                          .tensor("blk.0", {32}).bytes()},
      {"two-tensors-one-name", g::Writer().kv("general.architecture", g::str("llama"))
                                   .tensor("blk.0", {32}).tensor("blk.0", {32}, 0, 128).bytes()},
  };
  // The reason says what was found where the reader can tell; a FIFO named like a model among them.
  const std::pair<std::string, std::string> reasons[] = {
      {"not-gguf", "not a gguf file"},
      {"version-99", "unsupported gguf version 99"},
      {"alignment-3", "general.alignment is not a power of two"},
      {"two-tensors-one-name", "two tensors have one name"},
      {"magic-only", "the header ends after 4 bytes"},
      {"empty", "the file is empty"},
      {"cut-at-14", "the header ends after 14 bytes"},
      {"truncated", "the header ends after " + std::to_string(good().size() - 3) + " bytes"},
      {"fifo", "not a regular file"},
  };
  model(dir_a_, "good.gguf", g::Writer().kv("general.architecture", g::str("qwen2"))
                                .tensor("blk.0.attn_q.weight", {4096, 4096}, 12, 0).bytes());
  for (const auto& [stem, bytes] : hostile) model(dir_a_, stem + ".gguf", bytes);
  // Opening a FIFO for reading normally blocks until something opens the other end, so a scan that
  // opened it like a plain file would hang here. Its type has to be noticed before any such wait.
  ASSERT_EQ(::mkfifo((dir_a_ / "fifo.gguf").c_str(), 0600), 0);

  const auto list = scan_models_dirs({dir_a_});
  ASSERT_EQ(list.size(), std::size(hostile) + 2);
  for (const auto& m : list) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.header_readable, m.id == "good");
    // Still listed from what the name says.
    EXPECT_FALSE(m.name.empty());
    const auto json = storage::json::to_compact(m);
    EXPECT_EQ(json.find("\"header_readable\":false") != std::string::npos, m.id != "good");
    // The reason comes with the mark, and only with it; so does the file's own name.
    EXPECT_EQ(m.unreadable_reason.has_value(), m.id != "good");
    EXPECT_EQ(json.find("\"unreadable_reason\":") != std::string::npos, m.id != "good");
    EXPECT_EQ(m.file_name, m.id + ".gguf");
    EXPECT_NE(json.find("\"file_name\":"), std::string::npos);
    EXPECT_NE(m.unreadable_reason, "io error");
    // Only some stems have an exact text in the table; the other bad files need just some reason,
    // checked above. For "truncated" the expected count is the full length less 3, the file's real
    // size.
    for (const auto& [stem, reason] : reasons) {
      if (m.id == stem) {
        EXPECT_EQ(m.unreadable_reason, reason);
      }
    }
  }
  // A phone is told only that the file cannot be read, and nothing is written for a readable one.
  const auto phones = phone_model_entries(list, std::nullopt);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].id);
    EXPECT_FALSE(phones[i].contains("header_readable"));
    EXPECT_FALSE(phones[i].contains("unreadable_reason"));
    EXPECT_FALSE(phones[i].contains("file_name"));
    EXPECT_EQ(phones[i].contains("unreadable"), list[i].id != "good");
    if (list[i].id != "good") {
      EXPECT_EQ(phones[i]["unreadable"], true);
    }
  }
}

// A copy still running or cut short: its header reads, its tensor data stops early. Listed, marked in the
// window's list and a phone's, and only while the file is short.
TEST_F(ModelScan, AFileShorterThanItsHeaderSaysIsMarkedIncomplete) {
  namespace g = testing::gguf;
  auto writer = [] { return g::Writer().kv("general.architecture", g::str("llama")).kv("general.name", g::str("Cut")); };
  const std::string whole = g::with_tensor_data(writer(), 1024);
  const std::size_t header = g::header_size(writer(), 1024);
  // The first two cases lack data: one has 1000 bytes cut from its end, the other stops where the
  // data would start. The whole file is the boundary on the other side, with not a byte to spare.
  // The tensor of type 99 is expected to read and not to count as short.
  const struct {
    const char* stem;
    std::string bytes;
    bool incomplete;
  } cases[] = {
      {"inside-data", whole.substr(0, whole.size() - 1000), true},
      {"end-of-header", whole.substr(0, header), true},
      {"exactly-whole", whole, false},
      {"unknown-type", g::Writer().tensor("w", {1024}, 99, 0).bytes(), false},
  };
  for (const auto& c : cases) model(dir_a_, std::string(c.stem) + ".gguf", c.bytes);

  const auto list = scan_models_dirs({dir_a_});
  ASSERT_EQ(list.size(), std::size(cases));
  const auto phones = phone_model_entries(list, std::nullopt);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    SCOPED_TRACE(m.id);
    // The listing order is not fixed, so rows are matched to cases by id. The assertion below ends
    // the test before an end pointer could be read.
    const auto* c = std::find_if(std::begin(cases), std::end(cases), [&](const auto& x) { return m.id == x.stem; });
    ASSERT_NE(c, std::end(cases));
    EXPECT_TRUE(m.header_readable);
    EXPECT_EQ(m.incomplete, c->incomplete);
    EXPECT_EQ(m.pickable(), !c->incomplete);
    const auto json = storage::json::to_compact(m);
    EXPECT_EQ(json.find("\"incomplete\":true") != std::string::npos, c->incomplete);
    // Searching for the bare word shows that the key is left out for a whole file, not written as
    // false. A stem containing the word would upset this.
    EXPECT_EQ(json.find("incomplete") != std::string::npos, c->incomplete);
    EXPECT_EQ(phones[i].contains("incomplete"), c->incomplete);
    // Every row here reads "Cut" from its header: the window's row says which file it is.
    EXPECT_EQ(m.file_name, std::string(c->stem) + ".gguf");
    EXPECT_FALSE(phones[i].contains("file_name"));
    if (c->incomplete) {
      EXPECT_EQ(phones[i]["incomplete"], true);
    }
  }

  // The copy finishes: the mark goes at the next scan.
  model(dir_a_, "inside-data.gguf", whole);
  for (const auto& m : scan_models_dirs({dir_a_}))
    if (m.id == "inside-data") {
      EXPECT_FALSE(m.incomplete);
    }
}

// A header that does not read whole says nothing to be trusted, its name included: the row is named by its
// file, not under the name of the good model beside it. A name the user gave stays.
TEST_F(ModelScan, ARowWhoseHeaderDoesNotReadIsNamedByItsFile) {
  namespace g = testing::gguf;
  // This file and the next carry the same inner name and differ in version. The one that reads is
  // listed as "Fake"; the other must not pass for it.
  model(dir_a_, "fake.gguf", g::Writer().kv("general.name", g::str("Fake")).bytes());
  model(dir_a_, "fake-v99-Q4_K_M.gguf", g::Writer(99).kv("general.name", g::str("Fake")).bytes());
  const auto labelled = model(dir_a_, "labelled.gguf", g::Writer(99).kv("general.name", g::str("Fake")).bytes());
  ModelSidecar record;
  record.id = "labelled";
  record.user_label = "My copy";
  record.vision_embedded = true;  // a sidecar the scan uses as it is
  sidecar(labelled, record);

  std::map<std::string, std::string> names;
  for (const auto& m : scan_models_dirs({dir_a_})) names[m.id] = m.name;
  EXPECT_EQ(names["fake"], "Fake");
  // Built from the stem: dashes become spaces, words get a capital, and the Q4_K_M part moves into
  // brackets at the end.
  EXPECT_EQ(names["fake-v99-Q4_K_M"], "Fake V99 (Q4_K_M)");
  EXPECT_EQ(names["labelled"], "My copy");
}

// The name inside the file is read whole, by its length, wherever it is shown or sent; what cannot be a name
// falls back to one built from the file's stem, and a name the user gave wins. The capability rules read the
// same whole name.
TEST_F(ModelScan, AModelIsKnownByItsWholeName) {
  namespace g = testing::gguf;
  // This is 15 bytes long, so padded(200) adds 185 dots and padded(201) adds 186. A name of 200
  // bytes is still accepted; with one byte more the row is named by its stem, "W201", and the name
  // no longer switches on a capability.
  const std::string gemma = "Gemma 3n E4B it";
  const auto padded = [&](std::size_t bytes) { return gemma + std::string(bytes - gemma.size(), '.'); };
  // Each control character or broken byte sequence in a name becomes one replacement character.
  // The bytes C2 85 encode a single control, so they give one, and after the escape byte the text
  // "[31m" stays. A name with nothing visible, a value that is not a string and a missing key fall
  // back to the stem. Markup is passed on unchanged.
  const struct Case {
    const char* stem;
    std::optional<g::Value> name;  // nothing: no "general.name" key
    const char* label;             // a name the user gave
    std::string expected;
    bool audio, thinking, multimodal;
  } cases[] = {
      {"tiny-one-Q4_K_M", g::str("Tiny Llama One"), nullptr, "Tiny Llama One", false, false, false},
      {"tiny-two-Q4_K_M", g::str("Tiny Llama Two"), nullptr, "Tiny Llama Two", false, false, false},
      // Read whole, the rules find what the first word alone hid.
      {"w200", g::str(padded(200)), nullptr, padded(200), true, true, true},
      {"w201", g::str(padded(201)), nullptr, "W201", false, false, false},
      {"gemma-words", g::str("Gemma 3 4B it"), nullptr, "Gemma 3 4B it", false, true, true},
      {"r1-words", g::str("DeepSeek R1 Distill Llama 8B"), nullptr, "DeepSeek R1 Distill Llama 8B", false, true, false},
      {"bad-utf8", g::str("Caf\xC3 Model \xFF"), nullptr, "Caf\uFFFD Model \uFFFD", false, false, false},
      {"controls", g::str("Line\none\ttab\x1b[31m\x7f\xC2\x85!"), nullptr,
       "Line\uFFFDone\uFFFDtab\uFFFD[31m\uFFFD\uFFFD!", false, false, false},
      {"markup", g::str("<b>Bold</b> <img src=x onerror=alert(1)>"), nullptr,
       "<b>Bold</b> <img src=x onerror=alert(1)>", false, false, false},
      {"only-controls", g::str("\x01\x02 \x03"), nullptr, "Only Controls", false, false, false},
      {"no-key-Q8_0", std::nullopt, nullptr, "No Key (Q8_0)", false, false, false},
      {"not-a-string", g::u32(7), nullptr, "Not A String", false, false, false},
      {"labelled", g::str("Tiny Llama One"), "My tiny one", "My tiny one", false, false, false},
  };
  for (const auto& c : cases) {
    g::Writer w;
    w.kv("general.architecture", g::str("llama"));
    if (c.name) w.kv("general.name", *c.name);
    const auto path = model(dir_a_, std::string(c.stem) + ".gguf", w.bytes());
    if (c.label) {
      auto r = record(c.stem);
      r.user_label = c.label;
      sidecar(path, r);
    }
  }

  const auto list = scan_models_dirs({dir_a_});
  ASSERT_EQ(list.size(), std::size(cases));
  const auto phones = phone_model_entries(list, std::nullopt);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    SCOPED_TRACE(m.id);
    const auto* c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& x) { return m.id == x.stem; });
    ASSERT_NE(c, std::end(cases));
    EXPECT_EQ(m.name, c->expected);
    EXPECT_EQ(m.file_name, std::string(c->stem) + ".gguf");
    // Every file here has the architecture "llama", so these flags differ only because the names
    // do: "Gemma 3n E4B it" sets all three, while "Gemma 3 4B it" sets thinking and multimodal but
    // not audio.
    EXPECT_EQ(m.audio_supported, c->audio);
    EXPECT_EQ(m.reasoning_supported, c->thinking);
    EXPECT_EQ(m.multimodal_capable, c->multimodal);
    EXPECT_TRUE(m.header_readable);
    // The phones hear the same whole name, and no file name.
    EXPECT_EQ(phones[i]["name"], c->expected);
    EXPECT_FALSE(phones[i].contains("file_name"));
  }

  // A capability the sidecar states still wins over the whole name.
  auto told = record("gemma-words");
  // The name alone gives true, as in the table above, so an explicit false must be kept apart from
  // an unset field.
  told.thinking_supported = false;
  sidecar(dir_a_ / "gemma-words.gguf", told);
  for (const auto& m : scan_models_dirs({dir_a_}))
    if (m.id == "gemma-words") {
      EXPECT_FALSE(m.reasoning_supported);
      EXPECT_EQ(m.name, "Gemma 3 4B it");
    }
}

// The keys have a fixed order that is not alphabetical, so the whole text is compared. Defaults
// are treated in two ways: layer_count and several false flags are written, while header_readable,
// unreadable_reason and incomplete do not appear.
TEST(ModelInfoJson, KeysInOrderWithNullForANonFiniteCount) {
  ModelInfo m;
  m.id = "x";
  m.name = "X";
  m.family = "llama";
  // JSON has no NaN or infinity, so null is written instead.
  m.parameters_billions = std::numeric_limits<float>::quiet_NaN();
  m.context_window = 8192;
  m.quantization = "Q4_K_M";
  m.size_bytes = 5;
  m.repo = "o/r";
  m.file_name = "x.gguf";
  EXPECT_EQ(storage::json::to_compact(m),
            R"({"id":"x","name":"X","family":"llama","parameters_billions":null,"context_window":8192,)"
            R"("quantization":"Q4_K_M","size_bytes":5,"active":false,"vision_supported":false,)"
            R"("reasoning_supported":false,"audio_supported":false,"layer_count":0,"multimodal_capable":false,)"
            R"("mmproj_present":false,"repo":"o/r","file_name":"x.gguf"})");
  EXPECT_EQ(m, m);  // the watcher's comparison holds for a NaN count
  m.parameters_billions = 7.5f;
  EXPECT_NE(storage::json::to_compact(m).find("\"parameters_billions\":7.5"), std::string::npos);
}

// A phone entry has its keys in alphabetical order and repeats the active flag as is_active. The
// repo and projector fields set here do not appear in the expected text. The ids differ only in
// case, and only the exact match may be active.
TEST(PhoneEntries, SortedKeysAndBothActiveFlags) {
  std::vector<ModelInfo> models(2);
  models[0].id = "Qwen";
  models[0].name = "Qwen";
  models[0].family = "qwen";
  models[0].parameters_billions = 0.7f;
  models[0].context_window = 32768;
  models[0].quantization = "Q4_K_M";
  models[0].size_bytes = 1 << 20;
  models[0].mmproj_present = true;
  models[0].repo = "o/r";
  models[1].id = "qwen";
  models[1].parameters_billions = std::numeric_limits<float>::infinity();

  auto entries = phone_model_entries(models, std::string("Qwen"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].dump(),
            R"({"active":true,"context_window":32768,"family":"qwen","id":"Qwen","is_active":true,"name":"Qwen",)"
            R"("parameters_billions":0.699999988079071,"quantization":"Q4_K_M","size_bytes":1048576})");
  EXPECT_FALSE(entries[1]["active"].get<bool>());
  EXPECT_FALSE(entries[1]["is_active"].get<bool>());
  EXPECT_NE(entries[1].dump().find("\"parameters_billions\":null"), std::string::npos);

  for (const auto& e : phone_model_entries(models, std::nullopt)) EXPECT_FALSE(e["active"].get<bool>());
  EXPECT_TRUE(phone_model_entries({}, std::string("Qwen")).empty());
}

}  // namespace
}  // namespace quorva::llm::server::scan
