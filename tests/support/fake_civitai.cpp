/*
 * Runs a loopback HTTP server that answers like Civitai's REST API and search index, from fixed
 * models plus those a test adds. The constructor splits the models into answer texts by model id,
 * version id and file digest, registers the routes, binds a port and only then starts the server
 * thread. Each request first meets a pre-routing handler, which records it and lets a trouble set
 * for its path answer instead of the route. Test calls and handlers share Impl, whose mutex covers
 * the troubles, the delay and the request log.
 */
#include "support/fake_civitai.hpp"

#include <csignal>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "support/server_thread.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;

// The size the padded answers are built around: one body of exactly 4,194,304 bytes and one a
// single byte longer, so a test can check both sides of a limit.
constexpr std::size_t kCap = 4'194'304;
const char* const kImageBase = "https://image.civitai.com/xG1nkqKTMzGDvpLrqFT7WA/";

// "hasMeta" follows from null alone, so an empty object still counts as metadata. Width and height
// are left out, not sent as null, when they are not given. With null metadata an odd id such as
// 103 gets no "meta" key, while an even id would carry an explicit null.
json image(int id, const std::string& file, int level, std::optional<int> w, std::optional<int> h, json meta,
           const std::string& type = "image") {
  json j = {{"id", id},
            {"url", std::string(kImageBase) + "0b1c2d3e-" + std::to_string(id) + "/original=true/" + file},
            {"nsfwLevel", level},
            {"hash", "U7Ec;o00~p9F"},
            {"type", type},
            {"hasMeta", !meta.is_null()},
            {"onSite", false}};
  if (w) j["width"] = *w;
  if (h) j["height"] = *h;
  if (!meta.is_null() || id % 2 == 0) j["meta"] = meta;  // some leave "meta" out, some send null
  return j;
}

// The version as it stands inside a model answer. version_answer adds the owner's fields when the
// same version is served by itself.
json checkpoint_version() {
  json files = json::array();
  // The primary file carries six kinds of digest. add_model indexes every one of them, so a lookup
  // by any of the six leads to this version.
  files.push_back({{"id", 2402203},
                   {"name", "waiIllustriousSDXL_v160.safetensors"},
                   {"type", "Model"},
                   {"sizeKB", 6775430.35},
                   {"metadata", {{"format", "SafeTensor"}, {"size", "pruned"}, {"fp", "fp16"}}},
                   {"pickleScanResult", "Success"},
                   {"virusScanResult", "Success"},
                   {"hashes",
                    {{"AutoV1", "4748A7F6"},
                     {"AutoV2", "A5F58EB1C3"},
                     {"SHA256", FakeCivitai::kPrimarySha256},
                     {"CRC32", "DAEE95B7"},
                     {"BLAKE3", "1A41B5E0C2D3"},
                     {"AutoV3", "22D8CB95B807"}}},
                   {"downloadUrl", "https://civitai.com/api/download/models/2514310"},
                   {"primary", true}});
  // Not the primary file: no "primary", no SHA-256, a query in its address.
  files.push_back({{"id", 2402204},
                   {"name", "waiIllustriousSDXL_v160_fp32.safetensors"},
                   {"type", "Model"},
                   {"sizeKB", 13550860.5},
                   {"metadata", {{"format", "SafeTensor"}, {"size", "full"}, {"fp", "fp32"}}},
                   {"hashes", {{"AutoV2", "B6E69FC2D4"}, {"CRC32", "0A0B0C0D"}}},
                   {"downloadUrl",
                    "https://civitai.com/api/download/models/2514310?type=Model&format=SafeTensor&size=full&fp=fp32"}});
  // Each image below differs from the others in one respect that a reader of the metadata has to
  // cope with: value types, padding, missing parts, media type or level.
  json images = json::array();
  // The plain case: numbers as numbers, and a "Model hash" that equals the primary file's AutoV2
  // digest except for letter case.
  images.push_back(image(101, "101.jpeg", 1, 832, 1216,
                         {{"prompt", "1girl, solo"},
                          {"Sampler", "DPM++ 2M Karras"},
                          {"Steps", 30},
                          {"CFG scale", 7},
                          {"Clip skip", 2},
                          {"Negative prompt", "lowres, bad anatomy"},
                          {"Model hash", "a5f58eb1c3"},
                          {"seed", 1234567}}));
  // The same settings as image 101 in another form: the sampler is padded with spaces and the
  // numbers are strings, "7.0" standing beside the 7 above.
  images.push_back(image(102, "102.jpeg", 4, 832, 1216,
                         {{"Sampler", " DPM++ 2M Karras "}, {"Steps", "30"}, {"CFG scale", "7.0"}, {"Clip skip", "2"}}));
  images.push_back(image(103, "103.jpeg", 8, 1024, 1024, nullptr));
  // A video among the images, with metadata of its own, so the type has to be looked at and not
  // just whether "meta" is there.
  images.push_back(image(104, "104.mp4", 2, 720, 1280, {{"Steps", 25}}, "video"));
  // Metadata that is present but empty: "hasMeta" is true, yet there is no setting to read.
  images.push_back(image(105, "105.jpeg", 1, 832, 1216, json::object()));
  // Newer uploads use other key spellings, which carry nothing here.
  images.push_back(image(106, "106.png", 2, 832, 1216,
                         {{"sampler", "Euler a"}, {"cfgScale", 5}, {"steps", 20}, {"Scheduler", "Karras"}}));
  images.push_back(image(107, "107.jpeg", 16, 1216, 832, {{"Sampler", "Euler a"}, {"Steps", 28}, {"CFG scale", 6.5}}));
  // Number forms at the edge: a string with a plus sign, and a scale that differs from 7 only in
  // the third decimal.
  images.push_back(image(108, "108.jpeg", 1, 832, 1216, {{"Steps", "+30"}, {"CFG scale", 7.004}}));
  // Has a height but no width, so its dimensions are incomplete.
  images.push_back(image(109, "109.jpeg", 2, std::nullopt, 1216, nullptr));
  images.push_back(image(110, "110.jpeg", 1, 832, 1216, {{"Scheduler", "Karras"}}));
  return {{"id", FakeCivitai::kCheckpointVersion},
          {"name", "v16.0"},
          {"baseModel", "Illustrious"},
          {"baseModelType", "Standard"},
          {"createdAt", "2025-12-18T08:55:00.000Z"},
          {"trainedWords", json::array()},
          {"earlyAccessConfig", nullptr},
          {"files", files},
          {"images", images},
          {"downloadUrl", "https://civitai.com/api/download/models/2514310"}};
}

// A version without files has no digests, so the by-hash route cannot lead to it; it is reached by
// its id or through its model.
json archived_version() {
  return {{"id", FakeCivitai::kArchivedVersion},
          {"name", "v15.0 (archived)"},
          {"baseModel", "Illustrious"},
          {"trainedWords", json::array()},
          {"files", json::array()},
          {"images", json::array()}};
}

// Unlike the checkpoint's images, these carry no id, and the version itself names no base model;
// lora_model fills that in.
json lora_version() {
  json images = json::array();
  images.push_back({{"url", std::string(kImageBase) + "9f8e7d6c-1/original=true/1.jpeg"},
                    {"nsfwLevel", 1},
                    {"nsfw", false},
                    {"width", 512},
                    {"height", 768},
                    {"type", "image"},
                    {"meta", {{"Sampler", "Euler a"}, {"Steps", 20}, {"CFG scale", 7.5}, {"Size", "512x768"}}}});
  // Needs tolerant reading: the extension is in capitals with a query behind it, the type is
  // spelled "Video", and the metadata is an explicit null.
  images.push_back({{"url", std::string(kImageBase) + "9f8e7d6c-2/original=true/2.MP4?token=abc"},
                    {"nsfwLevel", 1},
                    {"width", 512},
                    {"height", 768},
                    {"type", "Video"},
                    {"meta", nullptr}});
  // The address starts with two spaces and there is no "type", so neither can be taken as it
  // stands.
  images.push_back({{"url", "  " + std::string(kImageBase) + "9f8e7d6c-3/original=true/3.jpeg"},
                    {"nsfwLevel", 2},
                    {"nsfw", true},
                    {"width", 512},
                    {"height", 768},
                    {"meta", {{"Sampler", "Euler a"}, {"Clip skip", 1}}}});
  // An address outside the usual image host, with neither type nor metadata.
  images.push_back({{"url", "https://cdn.example.org/elsewhere.jpeg"}, {"nsfwLevel", 1}, {"width", 10}, {"height", 10}});
  // The trained words come down to a single one after trimming: " glowing " and "glowing" are then
  // duplicates, and the other two are blank.
  return {{"id", FakeCivitai::kLoraVersion},
          {"name", "v1"},
          {"trainedWords", {" glowing ", "", "  ", "glowing"}},
          {"files",
           {{{"id", 7001},
             {"name", "glow.safetensors"},
             {"type", "Model"},
             {"sizeKB", 147.5},
             {"metadata", {{"format", "SafeTensor"}}},
             {"hashes", {{"SHA256", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}},
             {"downloadUrl", "https://civitai.com/api/download/models/5001"},
             {"primary", true}}}},
          {"images", images}};
}

// "allowCommercialUse" is a list here, with a padded entry, an empty one and a number among the
// strings; the LoRA sends a bare string under the same key.
json checkpoint_model() {
  return {{"id", FakeCivitai::kCheckpointModel},
          {"name", "WAI-illustrious-SDXL"},
          {"description", "<p>An <b>Illustrious</b> merge.</p>"},
          {"type", "Checkpoint"},
          {"poi", false},
          {"nsfw", false},
          {"nsfwLevel", 31},
          {"allowNoCredit", true},
          {"allowCommercialUse", {"Image", " RentCivit ", "", 3}},
          {"allowDerivatives", true},
          {"allowDifferentLicense", false},
          {"stats", {{"downloadCount", 512034}, {"thumbsUpCount", 12040}, {"thumbsDownCount", 3}, {"commentCount", 0},
                     {"rating", 4.8}}},
          {"creator", {{"username", "WAI0731"}, {"image", nullptr}}},
          {"tags", {"anime", "base model"}},
          {"modelVersions", json::array({checkpoint_version(), archived_version()})}};
}

json lora_model() {
  // This copy gets its base model before add_model takes the model apart, so the model answer, the
  // version answer and the list's baseModels filter all see "SDXL 1.0".
  json version = lora_version();
  // A model answer sends null where a version answer leaves things out.
  version["baseModel"] = "SDXL 1.0";
  return {{"id", FakeCivitai::kLoraModel},
          {"name", "Glow"},
          {"description", nullptr},
          {"type", "LORA"},
          {"nsfwLevel", 1},
          {"allowCommercialUse", "Sell"},
          {"tags", {"glow", "style"}},
          {"modelVersions", json::array({version})}};
}

// A version answer: the model's version with its owner.
json version_answer(const json& model, json version) {
  // The version was taken by value, so these additions stay out of the model's own "modelVersions"
  // and show only in version answers.
  version["modelId"] = model["id"];
  version["status"] = "Published";
  // The LoRA's owner name comes padded, as some do.
  const json name = model["name"] == "Glow" ? json("  Glow  ") : model["name"];
  version["model"] = {{"name", name},
                      {"type", model["type"]},
                      {"nsfw", false},
                      {"poi", false},
                      {"minor", false}};
  return version;
}

// The search index's documents, as its hits look (the REST shapes differ).
json index_documents() {
  // Here "nsfwLevel" is a list where REST sends one number, a single "version" replaces
  // "modelVersions", and the first document's image address is a bare identifier instead of a full
  // URL.
  json docs = json::array();
  docs.push_back({{"id", FakeCivitai::kCheckpointModel},
                  {"name", "WAI-illustrious-SDXL"},
                  {"type", "Checkpoint"},
                  {"nsfwLevel", {1, 2, 4}},
                  {"status", "Published"},
                  {"createdAt", "2024-06-01T00:00:00.000Z"},
                  {"lastVersionAtUnix", 1734512100000},
                  {"user", {{"id", 77}, {"username", "WAI0731"}, {"image", nullptr}, {"profilePicture", nullptr}}},
                  {"category", {{"id", 1}, {"name", "base model"}}},
                  {"version", {{"id", FakeCivitai::kCheckpointVersion}, {"name", "v16.0"}, {"baseModel", "Illustrious"}}},
                  {"tags", {{{"id", 4}, {"name", "anime"}}}},
                  {"metrics",
                   {{"downloadCount", 512034}, {"thumbsUpCount", 12040}, {"favoriteCount", 9}, {"commentCount", 0},
                    {"collectedCount", 3}, {"tippedAmountCount", 0}, {"rating", 0}, {"ratingCount", 0}}},
                  {"images",
                   {{{"id", 101},
                     {"url", "5f0c3a1e-8b2d-4c6f-9a7e-1d2c3b4a5f60"},
                     {"nsfwLevel", 1},
                     {"width", 832},
                     {"height", 1216},
                     {"hash", "U7Ec;o00~p9F"},
                     {"type", "image"},
                     {"name", "cover.png"}}}}});
  docs.push_back({{"id", FakeCivitai::kLoraModel},
                  {"name", "Glow"},
                  {"type", "LORA"},
                  {"nsfwLevel", {1}},
                  {"status", "Published"},
                  {"createdAt", "2025-01-01T00:00:00.000Z"},
                  {"user", {{"id", 5}, {"username", "glowmaker"}}},
                  {"version", {{"id", FakeCivitai::kLoraVersion}, {"name", "v1"}, {"baseModel", "SDXL 1.0"}}},
                  {"metrics", {{"downloadCount", 1200}}},
                  {"images", json::array()}});
  // The constructor registers no REST model with this id, so a search can find it while a request
  // for model 9999 gets a 404. It has no "user", and its two images have full addresses on
  // different hosts.
  docs.push_back({{"id", 9999},
                  {"name", "Glowing Eyes Embedding"},
                  {"type", "TextualInversion"},
                  {"nsfwLevel", {2, 8}},
                  {"status", "Published"},
                  {"createdAt", "2025-02-01T00:00:00.000Z"},
                  {"version", {{"id", 99990}, {"name", "v1"}, {"baseModel", "SD 1.5"}}},
                  {"metrics", {{"downloadCount", 87}, {"thumbsUpCount", 87}}},
                  {"images",
                   {{{"id", 3},
                     {"url", "https://cdn.example.org/other.jpeg"},
                     {"nsfwLevel", 2}},
                    {{"id", 4},
                     {"url", std::string(kImageBase) + "abc/original=true/4.jpeg"},
                     {"nsfwLevel", 2}}}}});
  return docs;
}

// The link is derived from the code, so the two agree in each error built here.
json meili_error(const std::string& message, const std::string& code, const std::string& type) {
  return {{"message", message}, {"code", code}, {"type", type}, {"link", "https://docs.meilisearch.com/errors#" + code}};
}

// Changes ASCII letters only, independent of the locale. Search lowers both the query and the
// name, which makes its matching ignore case.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Accepts 1 to 2147483647. The cap of ten characters comes before the conversion, so std::stoull
// cannot overflow: the largest text let through, 9999999999, fits 64 bits and is then refused by
// the range. "0" and "2147483648" are refused as well, while leading zeros pass, "007" giving 7.
bool id_in_range(const std::string& text, std::uint64_t& id) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  id = std::stoull(text);
  return id >= 1 && id <= 2147483647;
}

// Gives digests one spelling, both when they are stored in by_hash and when they are looked up, so
// a request may use either letter case.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A version answer padded with an unknown key to exactly `size` bytes.
std::string padded_answer(std::size_t size) {
  // Head and tail take 31 and 2 bytes, so 4,194,304 bytes need 4,194,271 letters of padding. A
  // size below 33 would wrap around in the subtraction; the callers pass kCap or one more.
  const std::string head = R"({"id":1,"name":"padded","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

}  // namespace

struct FakeCivitai::Impl {
  httplib::Server server;
  // Declared after the server it runs, so it is destroyed before it.
  ServerThread loop;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  // Keyed by the path without its query, so one entry covers a route whatever its parameters are.
  std::map<std::string, Trouble> troubles;
  std::chrono::milliseconds slow_delay{std::chrono::seconds(8)};
  std::vector<Request> requests;

  std::map<std::uint64_t, std::string> models;    // id → answer text
  std::map<std::uint64_t, std::string> versions;  // id → answer text
  std::map<std::string, std::uint64_t> by_hash;   // upper-case digest → version id
  // The whole models in the order they were added, kept as JSON because the list route filters on
  // their fields; the maps above hold finished text.
  json listing = json::array();

  // Sleeps in slices of 5 ms and looks at the stop flag between them, so the destructor need not
  // wait out a delay of several seconds.
  void pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Takes no lock itself: the constructor calls it before the server runs, and the public
  // add_model holds the mutex around it. The model must have "id", "name", "type" and
  // "modelVersions", each version "id" and "files", and each file "hashes", because the const
  // lookups here do not tolerate a missing key.
  void add_model(const json& model) {
    models[model["id"].get<std::uint64_t>()] = model.dump();
    listing.push_back(model);
    for (const auto& v : model["modelVersions"]) {
      const auto vid = v["id"].get<std::uint64_t>();
      versions[vid] = version_answer(model, v).dump();
      // Every kind of digest becomes a key of its own: "A5F58EB1C3" and "DAEE95B7" both lead to
      // the checkpoint version. If two versions share a digest, the one added last wins.
      for (const auto& f : v["files"])
        for (const auto& [kind, digest] : f["hashes"].items()) by_hash[upper(digest.get<std::string>())] = vid;
    }
  }

  // True when a trouble answered the request.
  bool troubled(const httplib::Request& req, httplib::Response& res) {
    std::optional<Trouble> t;
    std::chrono::milliseconds delay{};
    {
      // Trouble and delay are copied out so the lock is gone before the answer is made. Holding it
      // through a slow answer would block the log, and with it other requests and the test's own
      // calls.
      std::lock_guard lk(mutex);
      if (auto it = troubles.find(req.path); it != troubles.end()) t = it->second;
      delay = slow_delay;
    }
    if (!t) return false;
    const auto error = [&](int status, const std::string& body, const std::string& type = "application/json") {
      res.status = status;
      res.set_content(body, type);
    };
    // A case that returns true has filled in the whole response, and the route is skipped. Only
    // slow returns false after acting, so its request still gets the regular answer, just later.
    switch (*t) {
      case Trouble::unauthorized: error(401, R"({"error":"Unauthorized"})"); return true;
      case Trouble::forbidden: error(403, R"({"error":"Early Access","deadline":"2026-12-31T00:00:00.000Z"})"); return true;
      case Trouble::rate_limited: error(429, "Too Many Requests\n", "text/plain"); return true;
      // Differs from rate_limited only in the header, which asks the client to wait 30 seconds.
      case Trouble::rate_limited_wait:
        res.set_header("Retry-After", "30");
        error(429, "Too Many Requests\n", "text/plain");
        return true;
      case Trouble::server_error: error(500, R"({"error":"Failed to fetch model version details"})"); return true;
      case Trouble::gone: error(410, R"({"error":"Gone"})"); return true;
      case Trouble::no_content: res.status = 204; return true;
      case Trouble::body_at_cap: error(200, padded_answer(kCap)); return true;
      case Trouble::body_over_cap: error(200, padded_answer(kCap + 1)); return true;
      // Chunked transfer announces no length, so a client can notice the excess only by counting
      // as it reads; body_over_cap states its size up front.
      case Trouble::body_over_cap_chunked: {
        // The provider runs after this function has returned, so it shares ownership of the body;
        // a reference to a local would dangle.
        auto body = std::make_shared<std::string>(padded_answer(kCap + 1));
        res.set_chunked_content_provider("application/json", [body](std::size_t offset, httplib::DataSink& sink) {
          // The offset counts the bytes already sent; once it reaches the size, done() writes the
          // closing chunk.
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          // Slices of 64 KiB: 4,194,305 bytes go out as 64 full slices and a last one of a single
          // byte.
          const std::size_t n = std::min<std::size_t>(65536, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
        return true;
      }
      // Promises 1000 bytes but sends 296, the 16 of the opening and 280 letters. The next call
      // comes with an offset above zero and returns false, which ends the transfer early, so the
      // client sees a body shorter than its declared length.
      case Trouble::cut_body:
        res.set_content_provider(1000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          const std::string part = R"({"id":1,"name":")" + std::string(280, 'c');
          sink.write(part.data(), part.size());
          return true;
        });
        return true;
      case Trouble::malformed_json: error(200, R"({"id":1,"name":"v1","files":[)"); return true;
      // A complete object followed by a second one: a parser that stops after the first value
      // would accept it, one that demands the end of the text would not.
      case Trouble::trailing_garbage: error(200, R"({"id":1,"name":"v1"} {"id":2})"); return true;
      case Trouble::slow: pause(delay); return false;
    }
    return false;
  }
};

FakeCivitai::FakeCivitai() : impl_(std::make_unique<Impl>()) {
  // Applies to the whole process. A client that gives up during a slow or oversized answer leaves
  // a closed socket, and writing to it would otherwise end the test program by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The handlers capture this pointer instead of the FakeCivitai object. The Impl lives on the
  // heap, so its address stays the same for as long as the server runs.
  Impl* impl = impl_.get();
  impl->add_model(checkpoint_model());
  impl->add_model(lora_model());

  // Runs ahead of every route, so the log also holds requests that a trouble answers and requests
  // for paths that no route knows.
  impl->server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(impl->mutex);
      Request r{req.method, req.path, {}, {}, req.body};
      for (const auto& [k, v] : req.params) r.params.emplace(k, v);
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      impl->requests.push_back(std::move(r));
    }
    return impl->troubled(req, res) ? httplib::Server::HandlerResponse::Handled
                                    : httplib::Server::HandlerResponse::Unhandled;
  });

  const auto json_answer = [](httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  };

  // Text that is no valid id gets a 400, a valid id without a model a 404: "abc" and "0" fall in
  // the first group, an unused number in the second.
  impl->server.Get(R"(/api/v1/models/([^/]+))", [impl, json_answer](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t id = 0;
    const std::string text = req.matches[1].str();
    if (!id_in_range(text, id))
      return json_answer(res, 400, json{{"error", {{"code", "invalid_type"}, {"path", {"id"}}}}}.dump());
    if (auto it = impl->models.find(id); it != impl->models.end()) return json_answer(res, 200, it->second);
    json_answer(res, 404, json{{"error", "No model with id " + text}}.dump());
  });

  // The digest's form is not checked, so a malformed one is simply not found and gets the 404. The
  // lookup by at() finds its entry because a version is stored before its digests are.
  impl->server.Get(R"(/api/v1/model-versions/by-hash/([^/]+))",
                   [impl, json_answer](const httplib::Request& req, httplib::Response& res) {
                     if (auto it = impl->by_hash.find(upper(req.matches[1].str())); it != impl->by_hash.end())
                       return json_answer(res, 200, impl->versions.at(it->second));
                     json_answer(res, 404, R"({"error":"Model not found"})");
                   });

  // Does not compete with the by-hash route: the pattern admits no slash, so "by-hash/..." cannot
  // match it.
  impl->server.Get(R"(/api/v1/model-versions/([^/]+))",
                   [impl, json_answer](const httplib::Request& req, httplib::Response& res) {
                     std::uint64_t id = 0;
                     if (!id_in_range(req.matches[1].str(), id))
                       return json_answer(res, 400, json{{"error", {{"code", "invalid_type"}, {"path", {"id"}}}}}.dump());
                     if (auto it = impl->versions.find(id); it != impl->versions.end())
                       return json_answer(res, 200, it->second);
                     json_answer(res, 404, R"({"error":"Model not found"})");
                   });

  impl->server.Get("/api/v1/models", [impl, json_answer](const httplib::Request& req, httplib::Response& res) {
    static const std::vector<std::string> kTypes{"Checkpoint", "TextualInversion", "Hypernetwork", "AestheticGradient",
                                                 "LORA", "LoCon", "DoRA", "Controlnet", "Upscaler", "MotionModule",
                                                 "VAE", "Poses", "Wildcards", "Workflows", "Other"};
    static const std::vector<std::string> kBaseModels{"SD 1.5", "SDXL 1.0", "Pony", "Illustrious", "Flux.1 D",
                                                      "Flux.1 S", "NoobAI", "SD 3.5"};
    // Gathers a parameter given several times, as a comma list, or both:
    // "types=LORA,DoRA&types=VAE" gives three values. Empty pieces are kept, so "types=" yields
    // one empty value, which the check against the known names then refuses.
    const auto values = [&](const std::string& name) {
      std::vector<std::string> out;
      for (auto [it, end] = req.params.equal_range(name); it != end; ++it) {
        std::size_t start = 0;
        while (true) {
          const auto comma = it->second.find(',', start);
          out.push_back(it->second.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      return out;
    };
    const auto invalid = [&](const std::string& path) {
      json_answer(res, 400, json{{"error", {{"issues", {{{"code", "invalid_enum_value"}, {"path", {path}}}}},
                                            {"name", "ZodError"}}}}.dump());
    };
    // Names are compared exactly, so "lora" is answered with a 400 and not with an empty list.
    // Without the parameter the list stays empty and nothing is filtered.
    const auto types = values("types");
    for (const auto& t : types)
      if (std::find(kTypes.begin(), kTypes.end(), t) == kTypes.end()) return invalid("types");
    const auto bases = values("baseModels");
    for (const auto& b : bases)
      if (std::find(kBaseModels.begin(), kBaseModels.end(), b) == kBaseModels.end()) return invalid("baseModels");
    std::size_t limit = 100;
    // Length and digits are checked before std::stoul runs, so it can neither throw nor overflow.
    // "100" passes and "101" is refused; "0" is allowed and gives an empty list.
    if (req.has_param("limit")) {
      const auto text = req.get_param_value("limit");
      if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(text) > 100)
        return invalid("limit");
      limit = std::stoul(text);
    }
    const std::string query = req.has_param("query") ? req.get_param_value("query") : "";
    json items = json::array();
    for (const auto& m : impl->listing) {
      if (items.size() >= limit) break;
      if (!types.empty() && std::find(types.begin(), types.end(), m["type"].get<std::string>()) == types.end())
        continue;
      // One matching version is enough to keep the model, and a version without a base model never
      // matches.
      if (!bases.empty()) {
        bool any = false;
        for (const auto& v : m["modelVersions"])
          if (v.contains("baseModel") && std::find(bases.begin(), bases.end(), v["baseModel"]) != bases.end())
            any = true;
        if (!any) continue;
      }
      // Unlike the search route, this match respects letter case: "Glow" finds the LoRA, "glow"
      // does not.
      if (!query.empty() && m["name"].get<std::string>().find(query) == std::string::npos) continue;
      items.push_back(m);
    }
    // "totalItems" counts the items returned, so matches beyond the limit do not show in it.
    json_answer(res, 200, json{{"items", items}, {"metadata", {{"totalItems", items.size()}}}}.dump());
  });

  impl->server.Post("/multi-search", [impl](const httplib::Request& req, httplib::Response& res) {
    {
      // The body is read only after routing.
      std::lock_guard lk(impl->mutex);
      // The pre-routing handler has already logged this request with an empty body, so the search
      // goes from the newest entry backwards and fills in the latest POST to this path.
      for (auto it = impl->requests.rbegin(); it != impl->requests.rend(); ++it)
        if (it->method == "POST" && it->path == req.path) {
          it->body = req.body;
          break;
        }
    }
    const auto answer = [&](int status, const json& body) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    };
    // The checks go from the header to the key to the body, so a request without authorization
    // gets a 401 even when its JSON is broken as well.
    if (!req.has_header("Authorization"))
      return answer(401, meili_error("The Authorization header is missing. It must use the bearer authorization method.",
                                     "missing_authorization_header", "auth"));
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kSearchKey)
      return answer(403, meili_error("The provided API key is invalid.", "invalid_api_key", "auth"));
    // Without exceptions a broken body comes back as a discarded value, which the next check turns
    // into a 400.
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("queries") || !body["queries"].is_array())
      return answer(400, meili_error("The JSON payload is invalid.", "bad_request", "invalid_request"));
    static const std::vector<std::string> kSortable{"createdAt", "id", "insight.qualityScore", "metrics.collectedCount",
                                                    "metrics.commentCount", "metrics.downloadCount",
                                                    "metrics.favoriteCount", "metrics.thumbsUpCount",
                                                    "metrics.tippedAmountCount"};
    json results = json::array();
    // The index is needed for the error text, which names the query at fault. One bad sort rule
    // fails the whole request, and results gathered for earlier queries are dropped.
    for (std::size_t qi = 0; qi < body["queries"].size(); ++qi) {
      const json& q = body["queries"][qi];
      for (const auto& rule : q.value("sort", json::array())) {
        const std::string text = rule.get<std::string>();
        // Cuts the direction off: "metrics.downloadCount:desc" becomes "metrics.downloadCount",
        // and a rule without a colon stays whole. Only the attribute is checked; the hits keep the
        // order of index_documents().
        const std::string attribute = text.substr(0, text.rfind(':'));
        if (std::find(kSortable.begin(), kSortable.end(), attribute) == kSortable.end())
          return answer(400, meili_error("Inside `.queries[" + std::to_string(qi) + "]`: Index `models_v9`: Attribute `" +
                                             attribute + "` is not sortable. Available sortable attributes are: "
                                             "`createdAt, id, metrics.downloadCount, metrics.thumbsUpCount`.",
                                         "invalid_search_sort", "invalid_request"));
      }
      // Only `type = "X"` clauses joined by OR are understood here.
      std::vector<std::string> types;
      const std::string filter = q.value("filter", std::string());
      // The searched text is 8 characters long, hence the 8 added below to reach the value. In a
      // filter of type = "LORA" OR type = "Checkpoint" the clauses start at 0 and 17, the values
      // at 8 and 25. A filter without such a clause leaves the list empty and restricts nothing.
      for (std::size_t at = filter.find("type = \""); at != std::string::npos; at = filter.find("type = \"", at + 1)) {
        const auto start = at + 8;
        types.push_back(filter.substr(start, filter.find('"', start) - start));
      }
      // A query that gives no limit gets 20.
      const std::size_t limit = q.value("limit", 20);
      const std::string text = lower(q.value("q", std::string()));
      json hits = json::array();
      for (const auto& doc : index_documents()) {
        if (hits.size() >= limit) break;
        if (!types.empty() && std::find(types.begin(), types.end(), doc["type"].get<std::string>()) == types.end())
          continue;
        if (!text.empty() && lower(doc["name"].get<std::string>()).find(text) == std::string::npos) continue;
        // Holds only what "attributesToRetrieve" names, so a query without that list gets empty
        // objects as hits.
        json hit = json::object();
        // Asked-for attributes that are not displayed ("coverImage") are simply absent.
        for (const auto& a : q.value("attributesToRetrieve", json::array()))
          if (doc.contains(a.get<std::string>())) hit[a.get<std::string>()] = doc[a.get<std::string>()];
        hits.push_back(hit);
      }
      // The request's own values are echoed back. The offset is fixed at 0, and
      // "estimatedTotalHits" counts only the hits returned, after the limit.
      results.push_back({{"indexUid", q.value("indexUid", "")},
                         {"hits", hits},
                         {"query", q.value("q", "")},
                         {"processingTimeMs", 1},
                         {"limit", limit},
                         {"offset", 0},
                         {"estimatedTotalHits", hits.size()}});
    }
    answer(200, {{"results", results}});
  });

  // The system picks a free port, so several fakes can run side by side. Binding happens here,
  // ahead of the thread, so the port is known and a failure can be thrown to the test.
  const int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake Civitai: cannot bind a loopback port");
  port_ = static_cast<std::uint16_t>(port);
  // Comes last, when models, routes and port are all in place, since requests may arrive from here
  // on.
  impl->loop.start(impl->server);
}

FakeCivitai::~FakeCivitai() {
  // The flag must be up before the loop is stopped, so that a handler waiting in pause() returns
  // instead of sitting out its delay.
  impl_->stopping.store(true);
  impl_->loop.stop();
}

std::string FakeCivitai::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Points both the REST and the search address at this server, with the key its search route
// expects; plain HTTP has to be allowed because the fake has no TLS.
civitai::Endpoints FakeCivitai::endpoints() const {
  civitai::Endpoints e;
  e.rest_base = origin() + "/api/v1";
  e.multi_search_url = origin() + "/multi-search";
  e.search_key = kSearchKey;
  e.allow_loopback_http = true;
  // The totals of 5 seconds lie below the default slow delay of 8, so a slow answer outlasts them
  // unless set_slow_delay shortens it.
  e.connect_timeout = std::chrono::seconds(2);
  e.short_total = std::chrono::seconds(5);
  e.long_total = std::chrono::seconds(5);
  return e;
}

// The path is given without origin or query, in the form fixture_paths() returns. A second trouble
// for the same path replaces the first, and it applies to every request there until
// clear_troubles().
void FakeCivitai::trouble(const std::string& path, Trouble trouble) {
  std::lock_guard lk(impl_->mutex);
  impl_->troubles[path] = trouble;
}

// Leaves the request log and the slow delay as they are.
void FakeCivitai::clear_troubles() {
  std::lock_guard lk(impl_->mutex);
  impl_->troubles.clear();
}

// Counts for requests that arrive afterwards; one already waiting keeps the delay it copied.
void FakeCivitai::set_slow_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mutex);
  impl_->slow_delay = delay;
}

// Returns a copy made under the lock, so the test can walk through it while the server goes on
// logging.
std::vector<FakeCivitai::Request> FakeCivitai::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->requests;
}

// One path for each stored model, version and digest, then the list route; the search route is not
// among them.
std::vector<std::string> FakeCivitai::fixture_paths() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : impl_->models) out.push_back("/api/v1/models/" + std::to_string(id));
  for (const auto& [id, _] : impl_->versions) out.push_back("/api/v1/model-versions/" + std::to_string(id));
  for (const auto& [digest, _] : impl_->by_hash) out.push_back("/api/v1/model-versions/by-hash/" + digest);
  out.push_back("/api/v1/models");
  return out;
}

// Reaches the REST routes only; the search index is a fixed set of documents and does not gain the
// model.
void FakeCivitai::add_model(const nlohmann::json& model) {
  std::lock_guard lk(impl_->mutex);
  impl_->add_model(model);
}

// Stores the version's text as given, without the owner fields version_answer would add, so the
// caller must include those it needs. It is found by its id and by the given digest only: digests
// inside its files are not indexed, and it appears in no model or list answer.
void FakeCivitai::add_version(const nlohmann::json& version, const std::string& sha256) {
  std::lock_guard lk(impl_->mutex);
  const auto vid = version["id"].get<std::uint64_t>();
  impl_->versions[vid] = version.dump();
  impl_->by_hash[upper(sha256)] = vid;
}

}  // namespace quorva::testing
