// The phones' catalog requests and installs: how their keys are read, the reason tables, and the handlers
// through the real dispatch table against the loopback catalog and file host.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "image/asset_path.hpp"
#include "image/endpoints.hpp"
#include "network/bridge/handlers/handler_fixture.hpp"
#include "network/bridge/handlers/civitai.hpp"
#include "support/fake_civitai.hpp"
#include "support/fake_hub.hpp"

namespace quorva::testing {
namespace {

namespace fs = std::filesystem;
namespace handlers = network::bridge::handlers::civitai;
using handlers::AssetKind;
using handlers::CivitaiError;
using nlohmann::json;
using namespace std::chrono_literals;

// The key reader goes by the JSON number's own form, not its value: 1.0 and 1e3 are whole but
// parse as floating point, and -1 parses as a signed integer, so all three are refused. Zero is a
// valid id, so callers must test for an empty optional and not for 0.
TEST(CivitaiRequestKeys, CatalogIdsAreUnsignedJsonIntegersOnly) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* frame;
    // Empty when the key is missing or holds anything but an unsigned integer.
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {R"({"version_id":123})", 123},
      {R"({"version_id":0})", 0},
      {R"({"version_id":18446744073709551615})", kMax},
      {R"({"version_id":18446744073709551616})", std::nullopt},  // past 64 bits: read as a fraction
      {R"({"version_id":"123"})", std::nullopt},
      {R"({"version_id":1.5})", std::nullopt},
      {R"({"version_id":1.0})", std::nullopt},
      {R"({"version_id":1e3})", std::nullopt},
      {R"({"version_id":-1})", std::nullopt},
      {R"({"version_id":null})", std::nullopt},
      {R"({"version_id":true})", std::nullopt},
      {R"({"version_id":[1]})", std::nullopt},
      {R"({"file_id":1})", std::nullopt},
  };
  // Each frame is parsed from text because the parser picks the number type from the spelling. A
  // json built from a C++ int would be stored as signed and would test something else.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(handlers::catalog_id(json::parse(c.frame), "version_id"), c.id);
  }
  // The version comes first, then the file: version 2514310 with file 18 gives civitai-2514310-18.
  // The second check uses both ends of the 64-bit range, so a detour through a signed or narrower
  // type would show.
  EXPECT_EQ(operations::catalog::install_id_of(2514310, 18), "civitai-2514310-18");
  EXPECT_EQ(operations::catalog::install_id_of(0, kMax), "civitai-0-18446744073709551615");
}

TEST(CivitaiRequestKeys, FileKinds) {
  struct Case {
    const char* type;
    // Expected answer when a model is being installed (second argument false); the next field is
    // the answer for a LoRA install (true). The two do not exclude each other: "LORA model" fits
    // both, and "Config" fits neither.
    bool model;
    bool lora;
  };
  const Case cases[] = {
      {"Model", true, false},        {"VAE", true, false},           {"Checkpoint", true, false},
      {"pruned model", true, false}, {"LoRA", false, true},          {"LyCORIS", false, true},
      {"LoCon", false, true},        {"LORA model", true, true},     {"Training Data", false, false},
      {"Config", false, false},      {"Negative", false, false},     {"", false, false},
      {"MODÈL", false, false},  // only ASCII letters are folded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(operations::catalog::file_kind_matches(c.type, false, operations::catalog::Door::phone), c.model);
    EXPECT_EQ(operations::catalog::file_kind_matches(c.type, true, operations::catalog::Door::phone), c.lora);
  }

  // The catalog types a LoRA's weights "Model": as a LoRA they count when the version's model is LoRA-like.
  struct Typed {
    const char* type;
    const char* model_type;
    bool lora;
  };
  // The model's type only helps a file whose own type says model: "Model" of a "LORA" counts,
  // while "VAE" or "Training Data" of a "LORA" does not. A LoRA word in the file's own type is
  // enough by itself, so "LoRA" of a "Checkpoint" still counts.
  const Typed typed[] = {
      {"Model", "LORA", true},           {"Pruned Model", "LoCon", true},   {"Model", "LyCORIS", true},
      {"Model", "Checkpoint", false},    {"Model", "", false},              {"Training Data", "LORA", false},
      {"Config", "LORA", false},         {"VAE", "LORA", false},            {"Negative", "LORA", false},
      {"LoRA training data", "", false}, {"LoRA", "Checkpoint", true},
  };
  for (const auto& c : typed) {
    SCOPED_TRACE(std::string(c.type) + " of a " + c.model_type);
    EXPECT_EQ(operations::catalog::file_kind_matches(c.type, true, operations::catalog::Door::phone, c.model_type),
              c.lora);
    // A model install does not look at the model's type.
    EXPECT_EQ(operations::catalog::file_kind_matches(c.type, false, operations::catalog::Door::phone, c.model_type),
              operations::catalog::file_kind_matches(c.type, false, operations::catalog::Door::phone));
  }
}

TEST(CivitaiReasons, CatalogKindsAndDownloadErrors) {
  // BadResponse shares "network" with Network, so a phone cannot tell an unreadable answer from no
  // connection.
  const std::pair<CivitaiError, const char*> catalog[] = {
      {CivitaiError::Network, "network"},          {CivitaiError::BadResponse, "network"},
      {CivitaiError::InvalidInput, "invalid_input"}, {CivitaiError::NotFound, "not_found"},
      {CivitaiError::Unauthorized, "unauthorized"},  {CivitaiError::RateLimited, "rate_limited"}};
  for (const auto& [kind, reason] : catalog) EXPECT_EQ(handlers::civitai_reason(kind), reason);

  // A download's failure through the same mapping: the phone learns the cause in the words it knows.
  using image::ImageBackendError;
  using D = downloads::types::DownloadError;
  using Cause = downloads::types::FailureCause;
  using image::downloads_glue::DirectError;
  // One list takes both error families, since DirectError can be built from an image backend error
  // or a download error. The cause can outweigh the kind: Unauthorized gives "unauthorized", but
  // with LinkExpired it gives "network". Bytes that arrive but fail the checksum or size check
  // also count as "network", while trouble with the local disk or path is "io".
  const std::pair<DirectError, const char*> downloads[] = {
      {ImageBackendError(ImageBackendError::Kind::InvalidInput), "invalid_input"},
      {ImageBackendError(ImageBackendError::Kind::Network), "network"},
      {ImageBackendError(ImageBackendError::Kind::Io), "io"},
      // Cancelled from the window: the word the phones already read on an image job.
      {ImageBackendError(ImageBackendError::Kind::Cancelled), "cancelled"},
      {D::DestinationUnavailable(), "io"},
      {D::InsufficientDiskSpace(), "io"},
      {D::PathTooLong(), "io"},
      {D::Io("disk"), "io"},
      {D::Io("No space left on device").classify(downloads::types::FailureClass::DiskFull), "io"},
      {D::NotFound(), "not_found"},
      {D::NotFound().with_cause(Cause::NotFound), "not_found"},
      {D::Network("status 500"), "network"},
      // The whole file came; its move onto the target failed.
      {D::WriteFailed("", downloads::types::WriteFailureClass::SourceGone), "io"},
      {D::WriteFailed("rename", downloads::types::WriteFailureClass::PermissionDenied), "io"},
      {D::ChecksumMismatch(), "network"},
      {D::VerificationFailed("size"), "network"},
      {D::Unauthorized(), "unauthorized"},
      {D::Unauthorized().with_cause(Cause::SignInRequired), "unauthorized"},
      {D::Unauthorized().with_cause(Cause::EarlyAccess), "unauthorized"},
      {D::Unauthorized().with_cause(Cause::NotAllowed), "unauthorized"},
      {D::Unauthorized().with_cause(Cause::LinkExpired), "network"},
      {D::InvalidInput(), "invalid_input"},
  };
  // Two steps are checked as one: download_error turns the failure into the catalog's own error,
  // and catalog_reason then picks the word for the phone.
  for (const auto& [error, reason] : downloads)
    EXPECT_EQ(handlers::catalog_reason(operations::catalog::download_error(error)), reason);
}

// The catalog and a file host on loopback, started before the state boots with them as its places.
struct CatalogPlaces {
  FakeCivitai catalog;
  // Its files are given no linked etag: the catalog's own hashes are what a download is held to.
  FakeHub files;

  std::string files_origin() const { return files.origin(FakeHub::Host::hub); }
  // The file is then reachable at files_origin() followed by /cat/files/resolve/main/ and its
  // name, which is how the tests build their download URLs. The etag is cleared after the file has
  // been added.
  void put(const std::string& file, std::string body) {
    files.add_file("cat/files", file, {.body = std::move(body)});
    files.set_linked_etag("cat/files", file, std::nullopt);
  }
  // The file host has to be listed as a download origin here, because the download URLs in these
  // tests point at it and not at the catalog.
  state::BootOptions boot() const {
    state::BootOptions b;
    b.civitai = catalog.endpoints();
    b.image.catalog_download_origins = {files_origin()};
    return b;
  }
};

// The order of the bases matters. CatalogPlaces is built first, so its servers exist when boot()
// reads their addresses for HandlerFixture, and it is destroyed last, so they outlive the state
// that talks to them. Swapping the two would call boot() on members that are not yet constructed.
class CivitaiHandlers : public CatalogPlaces, public HandlerFixture {
 protected:
  CivitaiHandlers() : HandlerFixture(CatalogPlaces::boot()) {}

  // The catalog's requests of one path.
  std::vector<FakeCivitai::Request> requests_to(std::string_view path) const {
    std::vector<FakeCivitai::Request> out;
    for (auto& r : catalog.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  // Sends one request and returns its single answer.
  json answer(const json& frame) {
    auto s = session();
    EXPECT_TRUE(send(s, frame));
    auto reply = next(s);
    EXPECT_TRUE(reply.has_value());
    EXPECT_TRUE(quiet(s, 50ms));
    return reply.value_or(json());
  }
};

TEST_F(CivitaiHandlers, SearchTypesAreReadLeniently) {
  struct Case {
    const char* name;
    json types;
    // The values expected in the repeated "types" parameter, in order; empty means the parameter
    // is not sent.
    std::vector<std::string> sent;
  };
  // Unusable entries are dropped one by one and do not spoil the list: 7 and "x" vanish, while
  // "LoRA" goes out in the catalog's spelling "LORA". Names are not trimmed, so " lora" with its
  // leading space is dropped too. A value that is not a list means no filter, not an error.
  const std::vector<Case> cases = {
      {"mixed list", json::array({"LoRA", 7, "Checkpoint", "x"}), {"LORA", "Checkpoint"}},
      {"model is a checkpoint, any case", json::array({"MODEL"}), {"Checkpoint"}},
      {"a text, not a list", "lora", {}},
      {"an object", json::object({{"lora", true}}), {}},
      {"nothing parses", json::array({7, "x", nullptr, " lora"}), {}},
      {"empty list", json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalog's log grows over all the cases, so each one is measured against the count before
    // it.
    const auto before = requests_to("/api/v1/models").size();
    // A non-text query counts as the empty text, which browses the listing.
    const auto reply = answer({{"type", "civitai_search"}, {"request_id", "s"}, {"query", 5}, {"types", c.types}});
    EXPECT_EQ(reply["type"], "civitai_search_reply");
    const auto sent = requests_to("/api/v1/models");
    // Has to be an ASSERT: without a new request, back() below would read the previous case's
    // request or an empty vector.
    ASSERT_EQ(sent.size(), before + 1);
    std::vector<std::string> types;
    // The parameter is repeated once per type, so equal_range gathers all its values where find
    // would give just one.
    for (auto [it, end] = sent.back().params.equal_range("types"); it != end; ++it) types.push_back(it->second);
    EXPECT_EQ(types, c.sent);
    EXPECT_EQ(sent.back().params.find("limit")->second, "20");
    EXPECT_EQ(sent.back().params.count("query"), 0u);
  }
  // Without "types" and "query" at all: the same browse with no filter.
  EXPECT_EQ(answer({{"type", "civitai_search"}, {"request_id", "s"}})["type"], "civitai_search_reply");
  EXPECT_EQ(requests_to("/api/v1/models").back().params.count("types"), 0u);
}

TEST_F(CivitaiHandlers, DigestsAreTrimmedAndLowerCasedAndOthersRefusedUnsent) {
  // The digest is sent with blanks and a tab around it, and the request path below must hold it
  // trimmed and in lower case.
  const std::string upper = FakeCivitai::kPrimarySha256;
  const auto found = answer({{"type", "civitai_version_by_hash"}, {"request_id", "h"}, {"sha256", "  " + upper + "\t"}});
  EXPECT_EQ(found["type"], "civitai_version_by_hash_reply");
  EXPECT_EQ(found["request_id"], "h");
  EXPECT_EQ(found["version"]["id"], FakeCivitai::kCheckpointVersion);
  ASSERT_EQ(catalog.requests().size(), 1u);
  std::string lower = upper;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(catalog.requests()[0].path, "/api/v1/model-versions/by-hash/" + lower);

  // Each entry breaks one rule: 63 digits, 65 digits, 64 characters with a "g" that is not hex,
  // empty text, a number, and null.
  const std::vector<json> refused = {upper.substr(1), upper + "0", std::string(63, 'a') + "g", "", 42, nullptr};
  for (const auto& digest : refused) {
    SCOPED_TRACE(digest.dump());
    EXPECT_EQ(answer({{"type", "civitai_version_by_hash"}, {"request_id", "h"}, {"sha256", digest}}),
              json({{"type", "civitai_version_by_hash_error"}, {"request_id", "h"}, {"reason", "invalid_input"}}));
  }
  EXPECT_EQ(answer({{"type", "civitai_version_by_hash"}, {"request_id", "h"}})["reason"], "invalid_input");
  // Still the one request from the valid digest above, which shows that the refused ones were
  // turned down before the catalog was asked.
  EXPECT_EQ(catalog.requests().size(), 1u);
}

// An answer is matched to its request by request_id, so a frame without one cannot be answered. It
// comes back to the sender of the frame as a malformed_json error instead. The other keys are
// filled in so that the missing id is the only thing wrong.
TEST_F(CivitaiHandlers, RequestsWithoutAnIdGetNoAnswer) {
  const char* types[] = {"civitai_search", "civitai_version_by_hash", "install_civitai_model", "install_civitai_lora"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    auto s = session();
    const auto result = send(s, {{"type", type}, {"sha256", FakeCivitai::kPrimarySha256}, {"version_id", 1},
                                 {"file_id", 1}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, framing::BridgeServerError::Kind::malformed_json);
    EXPECT_TRUE(quiet(s));
  }
  EXPECT_TRUE(catalog.requests().empty());
}

TEST_F(CivitaiHandlers, InstallRefusalsAnswerOnlyTheFailedFrame) {
  const auto v = FakeCivitai::kCheckpointVersion;
  struct Case {
    const char* name;
    json frame;
    const char* failed_type;
    const char* reason;
    // Badly formed ids are refused before any lookup. "not_found" can only be known after asking,
    // so those cases must reach the catalog.
    bool asks_catalog;
  };
  const std::vector<Case> cases = {
      {"version id as text", {{"type", "install_civitai_model"}, {"version_id", std::to_string(v)}, {"file_id", 1}},
       "install_image_model_failed", "invalid_input", false},
      {"fractional version id", {{"type", "install_civitai_lora"}, {"version_id", 1.5}, {"file_id", 1}},
       "install_lora_failed", "invalid_input", false},
      {"negative file id", {{"type", "install_civitai_model"}, {"version_id", v}, {"file_id", -3}},
       "install_image_model_failed", "invalid_input", false},
      {"no file id", {{"type", "install_civitai_model"}, {"version_id", v}}, "install_image_model_failed",
       "invalid_input", false},
      {"a file the version does not list", {{"type", "install_civitai_model"}, {"version_id", v}, {"file_id", 999}},
       "install_image_model_failed", "not_found", true},
      {"an unknown version", {{"type", "install_civitai_lora"}, {"version_id", 77777}, {"file_id", 1}},
       "install_lora_failed", "not_found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = catalog.requests().size();
    json frame = c.frame;
    frame["request_id"] = "i";
    EXPECT_EQ(answer(frame), json({{"type", c.failed_type}, {"request_id", "i"}, {"reason", c.reason}}));
    // Checks only whether the catalog was asked, not how often, so the number of lookups per
    // install may change without breaking this test.
    EXPECT_EQ(catalog.requests().size() > before, c.asks_catalog);
  }
  // An install refused at this stage leaves no trace in the window: no row appears and no failure
  // event is sent.
  EXPECT_TRUE(window_->events().empty());
}

TEST_F(CivitaiHandlers, InstallChecksTheFileKindAgainstTheRequest) {
  // Version 10 holds a model file and a VAE, both served by the file host (their digest as the catalog
  // states it).
  const std::string vae(2000, 'v');
  // Both entries carry the size and digest of the VAE's bytes. sizeKB is a fraction, 2000 / 1024 =
  // 1.953125, so it must be divided as floating point to describe the file exactly.
  auto file = [&](std::uint64_t id, const std::string& name, const std::string& type) {
    return json{{"id", id},   {"name", name}, {"type", type}, {"sizeKB", vae.size() / 1024.0},
                {"hashes", {{"SHA256", crypto::hex::encode(*crypto::Sha256::of(vae))}}},
                {"downloadUrl", files_origin() + "/cat/files/resolve/main/" + name}};
  };
  catalog.add_model({{"id", 9001},
                     {"name", "Catalog Model"},
                     {"type", "Checkpoint"},
                     {"modelVersions",
                      {{{"id", 10},
                        {"name", "v1"},
                        {"baseModel", "SDXL 1.0"},
                        {"trainedWords", json::array()},
                        {"images", json::array()},
                        {"files", {file(20, "Main.safetensors", "Model"), file(22, "fix.vae.safetensors", "VAE")}}}}}});
  // The second install below really downloads this file, so its bytes must be on the host and
  // match the digest stated above.
  put("fix.vae.safetensors", vae);

  // File 20 is a "Model" of a "Checkpoint", so it does not count as a LoRA. The version and file
  // both exist, which is why the reason is "invalid_input" and not "not_found".
  EXPECT_EQ(answer({{"type", "install_civitai_lora"}, {"request_id", "l"}, {"version_id", 10}, {"file_id", 20}}),
            json({{"type", "install_lora_failed"}, {"request_id", "l"}, {"reason", "invalid_input"}}));

  // An accepted install sends an accepted frame, any number of progress frames and then a closing
  // frame, so it cannot go through answer().
  auto s = session();
  ASSERT_TRUE(send(s, {{"type", "install_civitai_model"}, {"request_id", "m"}, {"version_id", 10}, {"file_id", 22}}));
  EXPECT_EQ(next(s), json({{"type", "install_image_model_accepted"}, {"request_id", "m"}, {"id", "civitai-10-22"}}));
  std::optional<json> last;
  // Skips progress frames and stops at the first other frame. If the frames run out first, last
  // holds a progress frame or nothing, and the comparison below fails.
  while (auto frame = next(s)) {
    last = frame;
    if ((*frame)["type"] != "install_image_model_progress") break;
  }
  EXPECT_EQ(last, json({{"type", "install_image_model_done"}, {"request_id", "m"}, {"id", "civitai-10-22"}}));
  const auto models = image::asset_path::image_models_dir(state_->settings->read_blocking()->download_paths);
  // The name on disk is made of the version id and the file's own name, unlike the install id
  // civitai-10-22, which uses the file id.
  EXPECT_TRUE(fs::exists(models / "civitai-10-fix.vae.safetensors"));
}

TEST_F(CivitaiHandlers, CatalogFailuresWhileCheckingGiveTheirReasons) {
  const auto v = FakeCivitai::kCheckpointVersion;
  const std::string version_path = "/api/v1/model-versions/" + std::to_string(v);
  const std::pair<FakeCivitai::Trouble, const char*> cases[] = {
      {FakeCivitai::Trouble::rate_limited, "rate_limited"},
      {FakeCivitai::Trouble::forbidden, "unauthorized"},
      {FakeCivitai::Trouble::server_error, "network"},
      {FakeCivitai::Trouble::malformed_json, "network"},
  };
  for (const auto& [trouble, reason] : cases) {
    SCOPED_TRACE(reason);
    // Clears the previous case's trouble, so that only the one set next can explain the answer.
    catalog.clear_troubles();
    // The trouble sits on the version lookup that comes before acceptance, so the phone gets a
    // single failed frame and no accepted frame before it.
    catalog.trouble(version_path, trouble);
    EXPECT_EQ(answer({{"type", "install_civitai_model"}, {"request_id", "c"}, {"version_id", v}, {"file_id", 1}}),
              json({{"type", "install_image_model_failed"}, {"request_id", "c"}, {"reason", reason}}));
  }
  EXPECT_TRUE(window_->events().empty());
}

TEST_F(CivitaiHandlers, TheLiveSettingsSearchKeyIsSent) {
  // The query text matters: a search with text goes to /multi-search, which carries the key, while
  // one without text browses /api/v1/models.
  const auto search = [&] { return answer({{"type", "civitai_search"}, {"request_id", "k"}, {"query", "glow"}}); };
  // Changed after the state has booted, so the test fails if the handler keeps a copy of the key
  // from startup.
  state_->settings->write_blocking()->civitai_search_key = std::string("a-key-the-index-refuses");
  EXPECT_EQ(search(), json({{"type", "civitai_search_error"}, {"request_id", "k"}, {"reason", "unauthorized"}}));
  auto sent = requests_to("/multi-search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.find("Authorization")->second, "Bearer a-key-the-index-refuses");

  // Cleared again: the catalog's own key.
  state_->settings->write_blocking()->civitai_search_key.reset();
  EXPECT_EQ(search()["type"], "civitai_search_reply");
  sent = requests_to("/multi-search");
  // The log still holds the first search, so the one sent after clearing the key is at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].headers.find("Authorization")->second, std::string("Bearer ") + FakeCivitai::kSearchKey);
}

// A download task on its own: a phone whose queue is full or gone loses frames, never the install.
TEST_F(CivitaiHandlers, ADownloadNeverWaitsForAPhoneThatDoesNotRead) {
  put("big", std::string(400'000, 'b'));
  // Builds the task directly, without the request and its catalog checks, so the test can choose
  // the outbound channel. Every task has the same install id and target file, which is why the
  // second run has to remove the first one's file.
  auto task_for = [&](std::string request_id, framing::OutboundSender outbound) {
    handlers::InstallTask task;
    task.outbound = std::move(outbound);
    task.row_events = state_->image_row_events(false, "civitai-5-6", "civitai-5-Big", std::nullopt);
    task.request_id = std::move(request_id);
    task.kind = AssetKind::image_model;
    task.install.install_id = "civitai-5-6";
    task.install.spec.version_id = 5;
    task.install.spec.file_name = "Big.safetensors";
    task.install.spec.download_url = files_origin() + "/cat/files/resolve/main/big";
    task.install.places.settings = *state_->settings->read_blocking();
    task.install.places.civitai = catalog.endpoints();
    task.install.places.downloads.allow_loopback_http = true;
    task.install.places.image = state_->image_context;
    task.catalog = state_->catalog_context();
    return task;
  };

  // Full: the progress frames are dropped, the download ends, the done frame waits for room.
  auto [tx, rx] = runtime::make_channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("first"));
  ASSERT_TRUE(tx.try_send("second"));
  // Runs beside the test thread, which has to watch the window and read the channel while the task
  // is still going.
  auto finished = boost::asio::co_spawn(rt_.executor(), handlers::run_bridge_civitai_download(task_for("full", tx)),
                                        boost::asio::use_future);
  // The window hears of the finished install while the phone's channel is still full, so the
  // download itself did not wait for the phone.
  ASSERT_TRUE(soon([&] { return !window_->events().empty() && window_->events().back().name == "image_model_install:done"; }));
  // The task is still alive at this point: the done frame is held until there is room, unlike
  // progress frames, which are dropped.
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(rx.try_receive(), "first");
  EXPECT_EQ(rx.try_receive(), "second");
  // Returns once the done frame has found room, and rethrows anything the task threw.
  finished.get();
  // The done frame comes straight after the two fillers, which shows that no progress frame was
  // queued to be delivered late.
  EXPECT_EQ(json::parse(rx.try_receive().value()),
            json({{"type", "install_image_model_done"}, {"request_id", "full"}, {"id", "civitai-5-6"}}));
  EXPECT_FALSE(rx.try_receive());
  std::size_t progress_events = 0;
  for (const auto& e : window_->events()) progress_events += e.name == "image_model_install:progress";
  // Progress still reached the window, so what the phone missed was dropped on its side only.
  EXPECT_GE(progress_events, 1u);

  // Gone: the task runs to its end and the window still hears of it (fetched again once the first is gone).
  const auto models = image::asset_path::image_models_dir(state_->settings->read_blocking()->download_paths);
  fs::remove(models / "civitai-5-Big.safetensors");
  // The first run already left a done event at the end of the list, so the check below needs new
  // events to prove that the second run reported its own.
  const auto events_before = window_->events().size();
  {
    auto [gone_tx, gone_rx] = runtime::make_channel<std::string>(framing::kOutboundCapacity);
    // With the receiving end closed, the task has nobody left to deliver to, and it must finish
    // instead of waiting for room that never comes.
    gone_rx.close();
    run(handlers::run_bridge_civitai_download(task_for("gone", gone_tx)));
  }
  ASSERT_GT(window_->events().size(), events_before);
  EXPECT_EQ(window_->events().back().name, "image_model_install:done");
  // The full size shows that the file was downloaded again to the end.
  EXPECT_EQ(fs::file_size(models / "civitai-5-Big.safetensors"), 400'000u);
}

// A catalog that cannot be reached: every request answers "network".
class UnreachableCatalog : public HandlerFixture {
 protected:
  UnreachableCatalog() : HandlerFixture(boot()) {}
  // Static because it is called to build the base class argument, before the object's bases exist.
  static state::BootOptions boot() {
    state::BootOptions b;
    // Port 1 on loopback, where no server is expected to listen. The timeout below keeps the test
    // short should the connection hang instead of being refused.
    b.civitai.rest_base = "http://127.0.0.1:1/api/v1";
    b.civitai.multi_search_url = "http://127.0.0.1:1/multi-search";
    b.civitai.allow_loopback_http = true;
    b.civitai.connect_timeout = 2s;
    return b;
  }
};

TEST_F(UnreachableCatalog, EveryRequestAnswersNetwork) {
  // The digest and the ids are well formed, so they pass the local checks and the failure can only
  // come from the connection. The searches with and without text are both here because they use
  // different addresses.
  const std::pair<json, json> cases[] = {
      {{{"type", "civitai_search"}, {"request_id", "a"}, {"query", "glow"}},
       {{"type", "civitai_search_error"}, {"request_id", "a"}, {"reason", "network"}}},
      {{{"type", "civitai_search"}, {"request_id", "b"}},
       {{"type", "civitai_search_error"}, {"request_id", "b"}, {"reason", "network"}}},
      {{{"type", "civitai_version_by_hash"}, {"request_id", "c"}, {"sha256", std::string(64, 'a')}},
       {{"type", "civitai_version_by_hash_error"}, {"request_id", "c"}, {"reason", "network"}}},
      {{{"type", "install_civitai_lora"}, {"request_id", "d"}, {"version_id", 1}, {"file_id", 2}},
       {{"type", "install_lora_failed"}, {"request_id", "d"}, {"reason", "network"}}},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(request.dump());
    auto s = session();
    ASSERT_TRUE(send(s, request));
    // The install's first frame is already the failed one: the version cannot be looked up, so
    // nothing is accepted.
    EXPECT_EQ(next(s), reply);
    EXPECT_TRUE(quiet(s, 50ms));
  }
  EXPECT_TRUE(window_->events().empty());
}

}  // namespace
}  // namespace quorva::testing
