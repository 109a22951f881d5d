/*
 * Runs three loopback HTTP servers, one for each Host value, that answer like a model hub and the
 * hosts around it. A request is first recorded, then checked against canned answers, troubles and
 * pictures, in that order. Only if none of these applies does it reach a route, and only the hub
 * server has routes. Repository files are not sent from here: the resolve route redirects to a
 * separate FakeReleaseHost that holds the bytes. Tests change the state through setters while
 * server threads read it, so both sides take one mutex.
 */
#include "support/fake_hub.hpp"

#include <csignal>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "support/server_thread.hpp"

namespace quorva::testing {
namespace {

using nlohmann::json;

// Folds only A to Z and leaves other bytes alone, so UTF-8 text survives and the locale plays no
// part.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Hex of the SHA-256 of the bytes, without quotes; empty if no digest could be made. The info and
// resolve routes both use it, so the two agree on a file's digest.
std::string etag_of(const std::string& bytes) {
  const auto digest = crypto::Sha256::of(bytes);
  return digest ? crypto::hex::encode(std::span<const std::uint8_t>(digest->data(), digest->size())) : std::string();
}

// The three entries differ in shape: only the first has "modelId" and "gated", the second lacks
// "pipeline_tag", and the third has it as null.
json default_models() {
  return json::parse(R"([
    {"_id":"66e1","id":"bartowski/Qwen2.5-7B-Instruct-GGUF","modelId":"bartowski/Qwen2.5-7B-Instruct-GGUF",
     "likes":310,"trendingScore":12,"private":false,"downloads":120034,
     "tags":["gguf","text-generation","qwen2"],"pipeline_tag":"text-generation","library_name":"gguf",
     "createdAt":"2024-09-19T00:00:00.000Z","lastModified":"2024-09-20T08:00:00.000Z","gated":false},
    {"_id":"64b2","id":"TheBloke/Llama-2-7B-GGUF","likes":1200,"downloads":98000,"tags":["gguf","llama"],
     "private":false,"createdAt":"2023-09-04T00:00:00.000Z"},
    {"_id":"67d0","id":"unsloth/gemma-3-4b-it-GGUF","likes":80,"downloads":5000,"tags":["gguf"],
     "pipeline_tag":null,"library_name":"transformers","private":false,"inference":"warm"}
  ])");
}

// Mixes entries that a GGUF filter must tell apart: a directory whose name ends in .gguf, an
// upper-case extension with an "lfs" size of 0 beside an outer size of 1234, an "lfs" oid cut from
// 64 to 63 characters, a .gguf file without "lfs", and files of other types.
std::string default_tree() {
  const std::string oid = "A5F58EB1C3A0B1C2D3E4F5061728394A5B6C7D8E9F00112233445566778899AA";
  return json::array({
             {{"type", "file"}, {"oid", "fca7a1c2"}, {"size", 1519}, {"path", ".gitattributes"}},
             {{"type", "file"}, {"oid", "0b1c2d3e"}, {"size", 8123}, {"path", "README.md"}},
             {{"type", "directory"}, {"oid", "1a2b3c"}, {"size", 0}, {"path", "imatrix.gguf"}},
             {{"type", "file"},
              {"oid", "9eb98c81"},
              {"size", 4683074240},
              {"path", "Qwen2.5-7B-Instruct-Q4_K_M.gguf"},
              {"lfs", {{"oid", oid}, {"size", 4683074240}, {"pointerSize", 135}}}},
             {{"type", "file"},
              {"oid", "9eb98c82"},
              {"size", 1234},
              {"path", "Qwen2.5-7B-Instruct-Q8_0.GGUF"},
              {"lfs", {{"oid", oid}, {"size", 0}, {"pointerSize", 135}}}},
             {{"type", "file"},
              {"oid", "9eb98c83"},
              {"size", 4000000000},
              {"path", "short-oid.gguf"},
              {"lfs", {{"oid", oid.substr(1)}, {"size", 4000000000}}}},
             {{"type", "file"}, {"oid", "9eb98c84"}, {"size", 77}, {"path", "tiny.gguf"}},
             {{"type", "file"}, {"oid", "9eb98c85"}, {"size", 4096}, {"path", "model.safetensors"}},
         })
      .dump();
}

}  // namespace

// Everything the server threads touch. The handlers capture a pointer to this object, so it must
// outlive the server loops; stop() sees to that before destruction.
struct FakeHub::Impl {
  // An empty content_type means the picture is served without this code setting a Content-Type.
  struct Picture {
    std::string bytes;
    std::string content_type;
  };
  struct Readme {
    int status;
    std::string body;
  };
  // The loop is declared after the server it runs, so it is destroyed first.
  struct Server {
    httplib::Server http;
    ServerThread loop;
    int port = 0;
  };

  // Indexed by the numeric value of Host, which must therefore stay within 0 to 2.
  std::array<Server, 3> servers;
  // Guards the containers below, the request record and slow_delay. It is not recursive:
  // is_gated(), troubled() and hold_back() lock it themselves and must be called without it.
  mutable std::mutex mutex;
  std::vector<Request> requests;
  json models = default_models();
  // Kept as raw text, not parsed JSON, so a test can serve a body that does not parse.
  std::map<std::string, std::string> trees;
  std::set<std::string> gated;
  std::map<std::string, Readme> readmes;
  std::map<std::string, json> quicksearch;
  std::map<std::pair<Host, std::string>, Picture> pictures;
  std::map<std::pair<Host, std::string>, Trouble> troubles;
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // none: {"error":"status N"}
  };
  // Looked up before the troubles, so an answer set for the same host and path wins over a
  // trouble.
  std::map<std::pair<Host, std::string>, Answer> answers;
  struct Repo {
    std::vector<File> files;
    // X-Linked-Etag texts in place of the quoted SHA-256, by file; none: no such header.
    std::map<std::string, std::optional<std::string>> etags;
    // When set, the info answer lists only file names, even if the client asks for blobs=true.
    bool hide_sizes = false;
    std::optional<std::string> info_body;
  };
  std::map<std::string, Repo> repos;
  std::chrono::milliseconds slow_delay{2000};
  // Set while the mutex is held, although it is atomic: otherwise hold_back() could test it, miss
  // the notification and sleep on until its deadline.
  std::atomic<bool> stopping{false};
  FakeReleaseHost cdn;

  // The layout "/repos/{owner}/{name}/{file}" is taken apart again by file_requests(), so the two
  // must change together.
  static std::string cdn_path(const std::string& repo, const std::string& file) {
    return "/repos/" + repo + "/" + file;
  }

  // Wakes a held answer: a stop, or a new delay (set_slow_delay), which may let it go at once.
  std::condition_variable delay_changed;

  // Waits out the delay from the moment the answer was asked for, as it stands now: a stopping server is not
  // held up, and a delay shortened meanwhile lets the held answers go.
  void hold_back() {
    // Taken before the lock, so time spent waiting for the mutex counts towards the delay.
    const auto since = std::chrono::steady_clock::now();
    std::unique_lock lk(mutex);
    // The deadline is worked out anew on each wake-up. With a delay of 2000 ms cut to 100 ms after
    // 500 ms, the new deadline has already passed and the loop ends at once. The wait releases the
    // mutex, so other requests and setters go on meanwhile.
    while (!stopping) {
      const auto until = since + slow_delay;
      if (std::chrono::steady_clock::now() >= until) break;
      delay_changed.wait_until(lk, until);
    }
  }

  // As the hub answers a client without an approved account.
  static void answer_gated(httplib::Response& res, const std::string& repo) {
    const std::string message = "Access to model " + repo +
                                " is restricted. You must have access to it and be authenticated to access it. "
                                "Please log in.";
    res.status = 401;
    res.set_header("X-Error-Code", "GatedRepo");
    res.set_header("X-Error-Message", message);
    res.set_content(json{{"error", message}}.dump(), "application/json");
  }

  // Takes the lock for itself, which is why the routes ask this before they lock.
  bool is_gated(const std::string& repo) {
    std::lock_guard lk(mutex);
    return gated.contains(repo);
  }

  // Returns true once the response is complete, and false if the request should go on to the
  // pictures and routes.
  bool troubled(Host host, const httplib::Request& req, httplib::Response& res) {
    std::optional<Trouble> t;
    {
      // The lock ends with this block because hold_back() below takes the same mutex.
      std::lock_guard lk(mutex);
      if (auto it = answers.find({host, req.path}); it != answers.end()) {
        res.status = it->second.status;
        for (const auto& [name, value] : it->second.headers) res.set_header(name, value);
        // Without a body of its own, a status of 503 gives {"error":"status 503"}.
        res.set_content(it->second.body.value_or(R"({"error":"status )" + std::to_string(it->second.status) + R"("})"),
                        "application/json");
        return true;
      }
      if (auto it = troubles.find({host, req.path}); it != troubles.end()) t = it->second;
    }
    if (!t) return false;
    // A slow path is only delayed: false sends it on to its normal answer once the wait is over.
    if (*t == Trouble::slow) {
      hold_back();
      return false;
    }
    switch (*t) {
      case Trouble::slow: break;
      case Trouble::repo_not_found:
        res.status = 401;
        res.set_header("X-Error-Code", "RepoNotFound");
        res.set_header("X-Error-Message",
                       "Repository not found");
        res.set_content(R"({"error":"Repository Not Found for url: https://huggingface.co/api/models/x/y."})",
                        "application/json");
        break;
      case Trouble::gated:
        // The repository name in this message is fixed, whatever path was asked for.
        answer_gated(res, "x/y");
        break;
      case Trouble::gated_in_body:
        res.status = 403;
        res.set_content(R"({"error":"Access to model x/y is restricted and you are not in the authorized list.","errorCode":"GatedRepo"})",
                        "application/json");
        break;
      case Trouble::not_found:
        res.status = 404;
        res.set_content(R"({"error":"Not Found"})", "application/json");
        break;
      case Trouble::malformed_json:
        res.set_content(R"({"_id":"66e1","siblings":[{"rfilename":"mmproj-f16.gguf"},)", "application/json");
        break;
      case Trouble::oversized_4mib:
        // The filler alone is 4,194,305 bytes, one more than 4 MiB, and the JSON around it is well
        // formed, so only the size is out of order.
        res.set_content(R"({"siblings":[],"cardData":")" + std::string((4 << 20) + 1, 'x') + R"("})",
                        "application/json");
        break;
      case Trouble::rate_limited:
        res.status = 429;
        // There is no Retry-After here; a client can learn the wait only from t, the seconds until
        // the quota resets, while r=0 says that no requests are left.
        res.set_header("RateLimit", "\"api\";r=0;t=187");
        res.set_header("RateLimit-Policy", "\"fixed window\";\"api\";q=500;w=300");
        res.set_content(R"({"error":"Too Many Requests"})", "application/json");
        break;
      case Trouble::server_error:
        res.status = 500;
        res.set_content(R"({"error":"Internal Error - We're working hard to fix this as soon as possible!"})",
                        "application/json");
        break;
      case Trouble::oversized:
        // Still valid JSON, an empty array, but 1,048,578 bytes long: 1 MiB of spaces and two
        // brackets.
        res.set_content("[" + std::string(1 << 20, ' ') + "]", "application/json");
        break;
      case Trouble::cut_body:
        // Announces 5000 bytes but writes 514: 14 of JSON and 500 spaces. The next call has an
        // offset above zero and returns false, which makes httplib give up the transfer, so the
        // client sees a body shorter than its stated length.
        res.set_content_provider(5000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          const std::string part = "[{\"id\":\"a/b\"}," + std::string(500, ' ');
          sink.write(part.data(), part.size());
          return true;
        });
        break;
    }
    return true;
  }

  // Handlers and routes are set before the loop starts, and the port is stored before then too, so
  // origin() is valid as soon as the constructor returns.
  void serve(Host host) {
    auto& s = servers[static_cast<int>(host)];
    // Runs ahead of route matching, so requests that end in a trouble or match no route are
    // recorded as well.
    s.http.set_pre_routing_handler([this, host](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mutex);
        Request r{host, req.method, req.path, req.target, {}, {}};
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        requests.push_back(std::move(r));
      }
      if (troubled(host, req, res)) return httplib::Server::HandlerResponse::Handled;
      // Released when this handler returns, before a route handler runs and takes the lock again.
      std::lock_guard lk(mutex);
      if (auto it = pictures.find({host, req.path}); it != pictures.end()) {
        res.status = 200;
        // The body is assigned directly because set_content() would always add a content type.
        res.body = it->second.bytes;
        if (!it->second.content_type.empty()) res.set_header("Content-Type", it->second.content_type);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The download client keeps its connections pooled; one request per connection lets stop() return at
    // once instead of waiting out each idle keep-alive.
    s.http.set_keep_alive_max_count(1);
    if (host == Host::hub) add_hub_routes(s.http);
    s.port = s.http.bind_to_any_port("127.0.0.1");
    // httplib reports a failed bind with a negative port; throwing here makes the FakeHub
    // constructor fail instead of leaving a server that cannot be reached.
    if (s.port <= 0) throw std::runtime_error("fake hub: cannot bind a loopback port");
    s.loop.start(s.http);
  }

  void add_hub_routes(httplib::Server& http) {
    http.Get("/api/models", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string search = lower(req.has_param("search") ? req.get_param_value("search") : "");
      const std::size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 1000;
      // As the hub does: an answer with "expand" holds only the keys named, beside "_id" and "id".
      std::set<std::string> expand;
      // The parameter may be repeated, once for each key wanted.
      for (auto [it, end] = req.params.equal_range("expand"); it != end; ++it) expand.insert(it->second);
      json hits = json::array();
      bool more = false;
      std::lock_guard lk(mutex);
      for (const auto& m : models) {
        if (!search.empty() && lower(m["id"].get<std::string>()).find(search) == std::string::npos) continue;
        // Reached only by a further match, so a full page alone does not announce another. With
        // three matches, limit=2 sends the Link header and limit=3 does not.
        if (hits.size() == limit) {
          more = true;
          break;
        }
        if (expand.empty()) {
          hits.push_back(m);
          continue;
        }
        json kept = json::object();
        for (const auto& [key, value] : m.items())
          if (key == "_id" || key == "id" || expand.contains(key)) kept[key] = value;
        hits.push_back(std::move(kept));
      }
      // The cursor is a fixed text that no route reads; the header only signals that more results
      // exist.
      if (more)
        res.set_header("Link", "<https://huggingface.co/api/models?cursor=eyJ9&limit=" + std::to_string(limit) +
                                   ">; rel=\"next\"");
      res.set_content(hits.dump(), "application/json");
    });
    http.Get(R"(/api/models/([^/]+/[^/]+)/tree/main)", [this](const httplib::Request& req, httplib::Response& res) {
      if (is_gated(req.matches[1].str())) return answer_gated(res, req.matches[1].str());
      std::lock_guard lk(mutex);
      if (auto it = trees.find(req.matches[1].str()); it != trees.end())
        return res.set_content(it->second, "application/json");
      res.status = 401;
      res.set_header("X-Error-Code", "RepoNotFound");
      res.set_content(R"({"error":"Repository not found"})", "application/json");
    });
    http.Get(R"(/([^/]+/[^/]+)/raw/main/README.md)", [this](const httplib::Request& req, httplib::Response& res) {
      if (is_gated(req.matches[1].str())) return answer_gated(res, req.matches[1].str());
      std::lock_guard lk(mutex);
      // A repository with no entry answers 404 with RepoNotFound, while an entry stored with
      // status 404 answers EntryNotFound. A client can thus tell a missing repository from a
      // missing README.
      const auto it = readmes.find(req.matches[1].str());
      if (it == readmes.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "RepoNotFound");
        return res.set_content(R"({"error":"Repository not found"})", "application/json");
      }
      res.status = it->second.status;
      if (it->second.status == 404) res.set_header("X-Error-Code", "EntryNotFound");
      if (it->second.status == 401 || it->second.status == 403) res.set_header("X-Error-Code", "GatedRepo");
      res.set_content(it->second.body, it->second.status == 200 ? "text/plain; charset=utf-8" : "application/json");
    });
    // The pattern takes exactly one slash between owner and name, so the longer tree paths do not
    // match it. The gate is not consulted here: a gated repository still gives its info.
    http.Get(R"(/api/models/([^/]+/[^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const bool blobs = req.has_param("blobs") && req.get_param_value("blobs") == "true";
      std::lock_guard lk(mutex);
      const auto it = repos.find(req.matches[1].str());
      if (it == repos.end()) {
        res.status = 401;
        res.set_header("X-Error-Code", "RepoNotFound");
        return res.set_content(R"({"error":"Repository not found"})", "application/json");
      }
      // Sent as it stands, in place of the answer built from the files.
      if (it->second.info_body) return res.set_content(*it->second.info_body, "application/json");
      json siblings = json::array();
      for (const auto& f : it->second.files) {
        json sibling{{"rfilename", f.path}};
        if (blobs && !it->second.hide_sizes) {
          // g++ 12 false positive: "literal" + std::string&& inlines basic_string::_M_replace's memcpy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
          sibling["blobId"] = "b" + std::to_string(f.bytes.size());
#pragma GCC diagnostic pop
          sibling["size"] = f.bytes.size();
          sibling["lfs"] = {{"sha256", etag_of(f.bytes)}, {"size", f.bytes.size()}, {"pointerSize", 134}};
        }
        siblings.push_back(std::move(sibling));
      }
      json answer{{"_id", "66e1"},
                  {"id", it->first},
                  {"modelId", it->first},
                  {"private", false},
                  {"gated", false},
                  {"tags", json::array({"gguf"})},
                  {"siblings", std::move(siblings)},
                  {"cardData", {{"license", "apache-2.0"}}}};
      res.set_content(answer.dump(), "application/json");
    });
    // The file part may contain slashes, so files in subdirectories resolve too.
    http.Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string repo = req.matches[1].str();
      const std::string file = req.matches[2].str();
      if (is_gated(repo)) return answer_gated(res, repo);
      std::lock_guard lk(mutex);
      const auto r = repos.find(repo);
      // Points into the repository's file list, so it is valid only while the lock is held. The
      // search runs to the end, so of two files with the same path the one added last counts.
      const File* found = nullptr;
      if (r != repos.end())
        for (const auto& f : r->second.files)
          if (f.path == file) found = &f;
      if (found == nullptr) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        return res.set_content("Entry not found", "text/plain; charset=utf-8");
      }
      res.set_header("X-Linked-Size", std::to_string(found->bytes.size()));
      // Three cases: no entry gives the quoted digest of the bytes, an entry with text is sent
      // unchanged, and an entry holding none leaves the header out.
      if (const auto etag = r->second.etags.find(file); etag == r->second.etags.end())
        res.set_header("X-Linked-Etag", "\"" + etag_of(found->bytes) + "\"");
      else if (etag->second)
        res.set_header("X-Linked-Etag", *etag->second);
      // The linked size and etag travel on this 302 itself, so a client that follows redirects
      // automatically has to read them before it moves on.
      res.set_redirect(cdn.base_url() + cdn_path(repo, file), 302);
    });
    http.Get("/api/quicksearch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mutex);
      // The query must match a stored one exactly, case included; any other gets empty lists with
      // its own text echoed in "q".
      const auto it = quicksearch.find(req.get_param_value("q"));
      const json answer = it != quicksearch.end()
                              ? it->second
                              : json{{"q", req.get_param_value("q")}, {"models", json::array()},
                                     {"orgs", json::array()}, {"users", json::array()}};
      res.set_content(answer.dump(), "application/json");
    });
  }
};

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {
  // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the test
  // process. The setting holds for the whole process and is not restored.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->trees[kRepo] = default_tree();
  impl_->readmes[kRepo] = {200, "# Qwen2.5-7B-Instruct GGUF\n\nQuantised with llama.cpp.\n"};
  impl_->readmes["owner/no-readme"] = {404, R"({"error":"Entry not found"})"};
  impl_->readmes["google/gated"] = {403, R"({"error":"Access to model google/gated is restricted and you are not in the authorized list."})"};
  // Comes after the default data is in place, because those writes take no lock and server threads
  // run from here on.
  for (Host h : {Host::hub, Host::cdn, Host::foreign}) impl_->serve(h);
}

// Runs stop() again even if a test has already called it, so the stop functions it calls must bear
// a second call.
FakeHub::~FakeHub() { stop(); }

// Wakes the held answers before stopping the loops, so a slow answer does not delay the shutdown.
// The mutex is released first, since handlers still running need it to finish.
void FakeHub::stop() {
  {
    std::lock_guard lk(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->delay_changed.notify_all();
  for (auto& s : impl_->servers) s.loop.stop();
  impl_->cdn.stop();
}

std::string FakeHub::origin(Host host) const {
  return "http://127.0.0.1:" + std::to_string(impl_->servers[static_cast<int>(host)].port);
}

// Only the hub and the picture host are named here. The foreign host must be reached through
// origin(), and the file host through the resolve redirect.
llm::Endpoints FakeHub::endpoints() const {
  llm::Endpoints e;
  e.hub_web_base = origin(Host::hub);
  e.hub_avatar_cdn = origin(Host::cdn);
  e.allow_loopback_http = true;
  return e;
}

// Replaces the whole list. It must be an array of objects, and a search reads "id" from each as a
// string.
void FakeHub::set_models(nlohmann::json hits) {
  std::lock_guard lk(impl_->mutex);
  impl_->models = std::move(hits);
}

void FakeHub::set_tree(const std::string& repo, std::string body) {
  std::lock_guard lk(impl_->mutex);
  impl_->trees[repo] = std::move(body);
}

// Closes the tree, README and resolve routes of the repository, whether or not it has any data.
void FakeHub::gate(const std::string& repo) {
  std::lock_guard lk(impl_->mutex);
  impl_->gated.insert(repo);
}

void FakeHub::set_readme(const std::string& repo, int status, std::string body) {
  std::lock_guard lk(impl_->mutex);
  impl_->readmes[repo] = {status, std::move(body)};
}

void FakeHub::set_quicksearch(const std::string& q, nlohmann::json answer) {
  std::lock_guard lk(impl_->mutex);
  impl_->quicksearch[q] = std::move(answer);
}

// Works for any of the three hosts; on the hub a picture hides a route with the same path.
void FakeHub::add_picture(Host host, const std::string& path, std::string bytes, const std::string& content_type) {
  std::lock_guard lk(impl_->mutex);
  impl_->pictures[{host, path}] = {std::move(bytes), content_type};
}

// Matches the path without its query string and applies to each later request, not just the next
// one.
void FakeHub::trouble(Host host, const std::string& path, Trouble trouble) {
  std::lock_guard lk(impl_->mutex);
  impl_->troubles[{host, path}] = trouble;
}

void FakeHub::answer(Host host, const std::string& path, int status,
                     std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> json_body) {
  std::lock_guard lk(impl_->mutex);
  impl_->answers[{host, path}] = {status, std::move(headers), std::move(json_body)};
}

// Returns a copy made under the lock, so a test can walk through it while further requests arrive.
std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->requests;
}

std::vector<FakeHub::Request> FakeHub::requests_to(Host host) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.host == host) out.push_back(r);
  return out;
}

}  // namespace quorva::testing

namespace quorva::testing {

// Replaces the file list but keeps etags, hidden sizes and an info body set earlier. The assets go
// to the file host first, so a redirect does not lead to a file that is not there yet.
void FakeHub::add_repo(const std::string& repo, std::vector<File> files) {
  for (const auto& f : files) {
    FakeReleaseHost::Asset asset;
    asset.body = f.bytes;
    impl_->cdn.add_asset(Impl::cdn_path(repo, f.path), std::move(asset));
  }
  std::lock_guard lk(impl_->mutex);
  impl_->repos[repo].files = std::move(files);
}

void FakeHub::add_file(const std::string& repo, const std::string& path, FakeReleaseHost::Asset asset) {
  // Copies the bytes before the asset is moved away on the next line; the routes need them for
  // size and digest.
  File file{path, asset.body};
  impl_->cdn.add_asset(Impl::cdn_path(repo, path), std::move(asset));
  std::lock_guard lk(impl_->mutex);
  impl_->repos[repo].files.push_back(std::move(file));
}

std::string FakeHub::resolve_path(const std::string& repo, const std::string& file) {
  return "/" + repo + "/resolve/main/" + file;
}

// Creates the repository if it is unknown, which then answers its info with an empty file list
// instead of 401.
void FakeHub::hide_sizes(const std::string& repo) {
  std::lock_guard lk(impl_->mutex);
  impl_->repos[repo].hide_sizes = true;
}

void FakeHub::set_repo_info(const std::string& repo, std::string body) {
  std::lock_guard lk(impl_->mutex);
  impl_->repos[repo].info_body = std::move(body);
}

void FakeHub::set_slow_delay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lk(impl_->mutex);
    impl_->slow_delay = delay;
  }
  // Lets the held answers work out their deadline again; without it they would sleep until the old
  // one.
  impl_->delay_changed.notify_all();
}

FakeReleaseHost& FakeHub::cdn() { return impl_->cdn; }

// Splits at the first marker: "/a/b/resolve/main/dir/f.gguf" has it at 4, which gives the
// repository "a/b" and, from 4 + 14 = 18, the file "dir/f.gguf". Passing no etag suppresses the
// header; for the computed digest use add_file() instead.
void FakeHub::put(const std::string& resolve_path, FakeReleaseHost::Asset asset,
                  std::optional<std::string> linked_etag) {
  const std::string marker = "/resolve/main/";
  const auto at = resolve_path.find(marker);
  if (!resolve_path.starts_with("/") || at == std::string::npos)
    throw std::invalid_argument("fake hub: not a resolve path: " + resolve_path);
  const std::string repo = resolve_path.substr(1, at - 1);
  const std::string file = resolve_path.substr(at + marker.size());
  add_file(repo, file, std::move(asset));
  set_linked_etag(repo, file, std::move(linked_etag));
}

void FakeHub::set_linked_etag(const std::string& repo, const std::string& file, std::optional<std::string> etag) {
  std::lock_guard lk(impl_->mutex);
  impl_->repos[repo].etags[file] = std::move(etag);
}

// Translates the file host's record back into the paths a client first asked the hub for. Assets
// outside "/repos/" are left out.
std::vector<std::string> FakeHub::file_requests() const {
  std::vector<std::string> out;
  for (auto path : impl_->cdn.download_requests())
    if (path.starts_with("/repos/")) {
      // Drops the 7 characters of "/repos/". From "a/b/dir/f.gguf" the slashes at 1 and 3 then
      // give "a/b" and "dir/f.gguf", and the result is "/a/b/resolve/main/dir/f.gguf".
      path.erase(0, 7);
      // "/repos/{owner}/{name}/{file}" back to the resolve path.
      const auto owner_end = path.find('/');
      const auto repo_end = owner_end == std::string::npos ? owner_end : path.find('/', owner_end + 1);
      if (repo_end != std::string::npos) out.push_back(resolve_path(path.substr(0, repo_end), path.substr(repo_end + 1)));
    }
  return out;
}

}  // namespace quorva::testing
