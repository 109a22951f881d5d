/*
 * Tests the update path from its small parts to the whole: version order, key and signature
 * parsing, address rules, file names, then check, download and install. The end-to-end tests run
 * an HTTP server on loopback that serves a manifest and a package, with a signing key made for the
 * run. Each test sets what the server serves, builds an Updater from the fixture's endpoints, and
 * looks at the returned result, the files in the download directory and the paths passed to the
 * launcher. The last test takes the same route through page calls.
 */
#include "shell/plugins/updater.hpp"

#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "crypto/base64.hpp"
#include "runtime/io_runtime.hpp"
#include "shell/plugins/router.hpp"
#include "support/recording_shell_control.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell::plugins::updater {
namespace {

using namespace std::chrono_literals;

// A key pair made for the test; the configured form is the base64 of the two-line key file.
class TestKey {
 public:
  // Makes a fresh key for each object, so signatures from two TestKey objects do not verify
  // against each other.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  // Builds the text from inside out: the raw key in base64 becomes the second line, and both lines
  // together are encoded once more.
  std::string configured(std::string_view comment = "untrusted comment: test update key") const {
    return crypto::base64::encode(std::string(comment) + "\n" + public_b64() + "\n");
  }
  std::string public_b64() const {
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    // On input len is the size of the buffer and on output the bytes written; a raw Ed25519 public
    // key fills all 32.
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    return crypto::base64::encode(pub);
  }
  std::string sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing. It also takes the message
    // in one call, so there is no update step.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return crypto::base64::encode(sig);
  }

 private:
  // Carries its own deleter because OpenSSL keys must be released with EVP_PKEY_free.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

TEST(Versions, SemanticVersionPrecedence) {
  // Neighbours differ by one precedence rule at a time: alpha.2 comes before alpha.10 because
  // numeric parts compare as numbers, alpha.10 before alpha.beta because numbers rank below words,
  // and rc.1 before the plain release.
  const char* ascending[] = {"0.1.0-alpha.1", "0.1.0-alpha.2", "0.1.0-alpha.10", "0.1.0-alpha.beta", "0.1.0-beta",
                             "0.1.0-beta.2",  "0.1.0-rc.1",    "0.1.0",          "0.1.1",            "0.2.0",
                             "0.10.0",        "1.0.0"};
  // Comparing neighbours in both directions also catches an order that is not symmetric.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater);
  }
  // Build metadata after the plus sign has no part in precedence, so these two are equal.
  EXPECT_EQ(compare(*parse_version("1.2.3+build.7"), *parse_version("1.2.3")), std::strong_ordering::equal);
  // Covers missing or extra parts, a leading v or space, leading zeros in the core and in a
  // numeric pre-release part, empty identifiers and a letter outside ASCII.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.x", "1.2.3+", " 1.2.3", "1.2.3-ä"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(PublicKey, TheKeyLineOfATwoLineKeyFile) {
  TestKey key;
  auto parsed = parse_public_key(key.configured());
  ASSERT_TRUE(parsed);
  // Encoding the parsed bytes again must give the key line, so the comment line has not leaked
  // into the key.
  EXPECT_EQ(crypto::base64::encode(*parsed), key.public_b64());
  // Windows line ends and a missing final line end are accepted.
  EXPECT_TRUE(parse_public_key(crypto::base64::encode("c\r\n" + key.public_b64() + "\r\n")));
  EXPECT_TRUE(parse_public_key(crypto::base64::encode("c\n" + key.public_b64())));
  // The key the program ships with is of this form.
  EXPECT_TRUE(parse_public_key(kUpdaterPublicKey));

  // Each entry breaks one rule. The last one is valid base64 at both levels but decodes to 31
  // bytes, one short of a key.
  for (const std::string& bad : {
           std::string("not base64!"),
           crypto::base64::encode(key.public_b64()),                             // no comment line
           crypto::base64::encode("c\n" + key.public_b64() + "\nextra\n"),       // three lines
           crypto::base64::encode("\n" + key.public_b64() + "\n"),               // empty comment
           crypto::base64::encode("c\n" + crypto::base64::encode(std::string(31, 'k')) + "\n"),  // 31 bytes
       }) {
    auto r = parse_public_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, UpdaterError::Kind::bad_public_key);
  }
}

TEST(Signature, VerifiesOnlyTheExactBytes) {
  TestKey key;
  const auto pub = *parse_public_key(key.configured());
  const std::string package = "package bytes";
  const auto sig = key.sign(package);
  EXPECT_TRUE(verify_signature(package, sig, pub));
  // A single added space is enough to make the signature fail.
  EXPECT_EQ(verify_signature(package + " ", sig, pub).error().kind, UpdaterError::Kind::bad_signature);
  // An empty signature has a kind of its own, so an unsigned package can be told from a wrongly
  // signed one.
  EXPECT_EQ(verify_signature(package, "", pub).error().kind, UpdaterError::Kind::missing_signature);
  // 63 bytes decode well but are one short of an Ed25519 signature, which counts as bad, not as
  // missing.
  EXPECT_EQ(verify_signature(package, crypto::base64::encode(std::string(63, 's')), pub).error().kind,
            UpdaterError::Kind::bad_signature);
  EXPECT_EQ(verify_signature(package, "@@@", pub).error().kind, UpdaterError::Kind::bad_signature);
  TestKey other;
  // A valid signature over the right bytes still fails when it was made with another key.
  EXPECT_EQ(verify_signature(package, other.sign(package), pub).error().kind, UpdaterError::Kind::bad_signature);
}

TEST(Urls, HttpsOnlyWithLoopbackHttpForTests) {
  struct Case {
    const char* url;
    bool production;
    bool tests;
  } cases[] = {
      {"https://updates.quorva.app/updater/latest.json", true, true},
      {"HTTPS://updates.quorva.app/x", true, true},
      {"http://127.0.0.1:8080/latest.json", false, true},
      {"http://127.1.2.3/x", false, true},
      {"http://localhost:1/x", false, true},
      {"http://[::1]:9/x", false, true},
      {"http://example.invalid/x", false, false},
      {"http://10.0.0.1/x", false, false},
      {"http://127.0.0.1.example.invalid/x", false, false},
      {"ftp://127.0.0.1/x", false, false},
      {"file:///tmp/x", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_url(c.url, false).has_value(), c.production) << c.url;
    EXPECT_EQ(check_url(c.url, true).has_value(), c.tests) << c.url;
  }
}

TEST(PackageName, APlainLastSegmentOrAFixedName) {
  EXPECT_EQ(package_file_name("https://h/releases/quorva-desktop_0.2.0_amd64.deb"), "quorva-desktop_0.2.0_amd64.deb");
  // The query and the fragment are cut off before the last segment is taken.
  EXPECT_EQ(package_file_name("https://h/a/b/Quorva-0.2.0.AppImage?x=1#y"), "Quorva-0.2.0.AppImage");
  // Nothing here is repaired: an empty segment, a leading dot, a percent escape or a semicolon
  // makes the whole name fall back to the fixed one.
  for (const char* url : {"https://h/", "https://h", "https://h/..", "https://h/.bashrc", "https://h/a%2F..%2Fb",
                          "https://h/na%20me.deb", "https://h/x;rm"}) {
    EXPECT_EQ(package_file_name(url), "quorva-desktop-update") << url;
  }
}

class RecordingLauncher final : public opener::Launcher {
 public:
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
  // Records the path and reports success, so a test can see whether and when a file was handed
  // over without opening a file manager.
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    revealed.push_back(path);
    return {};
  }
  std::vector<std::filesystem::path> revealed;
};

// The maker's update host on loopback: a manifest and one package.
class ReleaseServer {
 public:
  ReleaseServer() {
    // The handlers run on the server's own threads while the test changes the content, so they
    // take the mutex before reading it.
    server_.Get("/updater/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/releases/quorva-desktop_0.2.0_amd64.deb", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++package_requests_;
      res.set_content(package_, "application/octet-stream");
    });
    // The port is bound before the thread starts, so base() can already give a complete address
    // once the constructor ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ReleaseServer() {
    // Stopping makes listen_after_bind return; without it the join would wait forever. The join
    // has to come before the members used by the handlers are destroyed.
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string package_url() const { return base() + "/releases/quorva-desktop_0.2.0_amd64.deb"; }
  // Swaps the manifest, package and status under one lock, so a request never sees a new manifest
  // with an old status.
  void serve(std::string manifest, std::string package, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
    package_ = std::move(package);
    manifest_status_ = status;
  }
  // Lets a test prove that a package was not even asked for, which the result alone would not
  // show.
  int package_requests() {
    std::lock_guard lock(mutex_);
    return package_requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string manifest_ = "{}";
  std::string package_;
  int manifest_status_ = 200;
  int package_requests_ = 0;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server already has its port and the key exists.
  UpdaterTest() {
    endpoints_.updater_manifest_url = server_.base() + "/updater/latest.json";
    endpoints_.updater_public_key = key_.configured();
    endpoints_.update_download_dir = dir_.path() / "updates";
    endpoints_.allow_loopback_http = true;
  }

  // No signature leaves the field out, while an empty string writes an empty field; the tests need
  // both. The notes field is extra content that the updater has to put up with.
  std::string manifest(std::string_view version, std::optional<std::string> signature) const {
    nlohmann::json m = {{"version", version}, {"url", server_.package_url()}, {"notes", "ignored"}};
    if (signature) m["signature"] = *signature;
    return m.dump();
  }
  // Uses the endpoints as they stand at this call, so a test that changes them does so before
  // asking for an updater.
  Updater updater(std::string current = std::string(kShellVersion)) {
    return Updater(endpoints_, std::move(current), launcher_);
  }

  TestKey key_;
  ReleaseServer server_;
  testing::TempDir dir_;
  Endpoints endpoints_;
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  // The literal is split because the E would otherwise be read as one more hex digit of the
  // escape. The explicit length carries the text past the NUL, so code that treats the package as
  // a C string would be noticed.
  const std::string package_ = std::string("\x7f" "ELF package body\0with a NUL", 27);
};

TEST_F(UpdaterTest, AGoodlySignedNewerPackageIsCheckedDownloadedVerifiedAndHandedToTheUser) {
  server_.serve(manifest("0.2.0", key_.sign(package_)), package_);
  auto u = updater();
  auto offered = u.check();
  ASSERT_TRUE(offered);
  // The outer result says that the check worked, the inner optional that there is something to
  // offer.
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->current_version, "0.1.0-alpha.2");

  auto downloaded = u.download();
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  EXPECT_EQ(downloaded->file, dir_.path() / "updates" / "quorva-desktop_0.2.0_amd64.deb");
  EXPECT_EQ(testing::read_file(downloaded->file), package_);
  // Downloading alone must not show the file to the user; only install does that.
  EXPECT_TRUE(launcher_->revealed.empty());

  auto installed = u.install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(launcher_->revealed, std::vector<std::filesystem::path>{downloaded->file});
}

TEST_F(UpdaterTest, TamperedOrUnsignedPackagesAreRefusedAndNotKept) {
  // The served package stays the same and only the signature differs. In the tampered case it was
  // made over the package plus one byte, so it is a real signature for other content.
  struct Case {
    const char* label;
    std::optional<std::string> signature;
    UpdaterError::Kind kind;
  } cases[] = {
      {"tampered", key_.sign(package_ + "x"), UpdaterError::Kind::bad_signature},
      {"signed by another key", TestKey().sign(package_), UpdaterError::Kind::bad_signature},
      {"unsigned", std::nullopt, UpdaterError::Kind::missing_signature},
      {"empty signature", std::string(), UpdaterError::Kind::missing_signature},
      {"garbage signature", std::string("not-base64"), UpdaterError::Kind::bad_signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.serve(manifest("0.2.0", c.signature), package_);
    auto u = updater();
    auto r = u.download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "updates" / "quorva-desktop_0.2.0_amd64.deb"));
    // A refused download must leave nothing behind for install, neither on disk nor in the
    // updater's own state.
    EXPECT_EQ(u.install().error().kind, UpdaterError::Kind::nothing_downloaded);
  }
  EXPECT_TRUE(launcher_->revealed.empty());
}

TEST_F(UpdaterTest, InstallVerifiesTheKeptFileAgain) {
  server_.serve(manifest("0.2.0", key_.sign(package_)), package_);
  auto u = updater();
  auto downloaded = u.download();
  ASSERT_TRUE(downloaded);
  // Changes the file after download has already verified it, so only a second check inside install
  // can notice.
  testing::write_file(downloaded->file, package_ + "appended by someone else");
  auto r = u.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdaterError::Kind::bad_signature);
  EXPECT_TRUE(launcher_->revealed.empty());
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
  // The running version itself, an earlier pre-release of it, and a lower release. All are
  // properly signed, so the version alone rules them out.
  for (const char* version : {"0.1.0-alpha.2", "0.1.0-alpha.1", "0.0.9"}) {
    server_.serve(manifest(version, key_.sign(package_)), package_);
    auto u = updater();
    auto r = u.check();
    ASSERT_TRUE(r) << version;
    // Having nothing newer is a successful check with an empty optional, whereas download reports
    // it as the error no_update.
    EXPECT_FALSE(*r) << version;
    EXPECT_EQ(u.download().error().kind, UpdaterError::Kind::no_update) << version;
  }
  EXPECT_EQ(server_.package_requests(), 0);
  // A beta ranks above the running alpha.2, so a pre-release can be offered as well.
  server_.serve(manifest("0.1.0-beta", key_.sign(package_)), package_);
  EXPECT_TRUE(*updater().check());
}

TEST_F(UpdaterTest, ManifestAndTransportFailures) {
  // A version that is text but no version gives bad_version, while a number in its place gives
  // bad_manifest. The oversized body is 71,680 spaces followed by an empty object: still valid
  // JSON, so its length is what gets it refused.
  struct Case {
    const char* label;
    std::string manifest;
    int status;
    UpdaterError::Kind kind;
  } cases[] = {
      {"not JSON", "<html>", 200, UpdaterError::Kind::bad_manifest},
      {"no url", R"({"version":"0.2.0","signature":"x"})", 200, UpdaterError::Kind::bad_manifest},
      {"version a number", R"({"version":2,"url":"https://h/p"})", 200, UpdaterError::Kind::bad_manifest},
      {"repeated key", R"({"version":"0.2.0","version":"9.9.9","url":"https://h/p"})", 200,
       UpdaterError::Kind::bad_manifest},
      {"bad version", R"({"version":"latest","url":"https://h/p"})", 200, UpdaterError::Kind::bad_version},
      {"server error", "{}", 503, UpdaterError::Kind::http_status},
      {"too large", std::string(70 * 1024, ' ') + "{}", 200, UpdaterError::Kind::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.serve(c.manifest, package_, c.status);
    auto r = updater().check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }

  // A package address over plain http to another host is refused before anything is fetched.
  server_.serve(nlohmann::json{{"version", "0.2.0"}, {"url", "http://example.invalid/p.deb"}, {"signature", key_.sign(package_)}}.dump(),
                package_);
  EXPECT_EQ(updater().download().error().kind, UpdaterError::Kind::insecure_url);

  // Production settings speak HTTPS only, to the manifest too.
  endpoints_.allow_loopback_http = false;
  // The manifest address is plain HTTP on loopback, which was accepted until the switch was turned
  // off.
  EXPECT_EQ(updater().check().error().kind, UpdaterError::Kind::insecure_url);

  // Nothing listening.
  endpoints_.allow_loopback_http = true;
  endpoints_.updater_manifest_url = "http://127.0.0.1:1/updater/latest.json";
  EXPECT_EQ(updater().check().error().kind, UpdaterError::Kind::network);
}

TEST_F(UpdaterTest, PageCallsAnswerWithTheUpdateOrTheReason) {
  // The manifest is unsigned on purpose: check still offers the version, and only the download
  // step turns it down.
  server_.serve(manifest("0.2.0", std::nullopt), package_);
  runtime::IoRuntime runtime(1);
  PluginRouter router(runtime, PluginServices{nullptr, launcher_, std::make_shared<Updater>(endpoints_, std::string(kShellVersion), launcher_), {}});
  testing::PendingPluginCall check("plugin:updater|check");
  testing::PendingPluginCall both("plugin:updater|download_and_install");
  router.dispatch(check.call);
  ASSERT_TRUE(check.answered_within(10s));
  EXPECT_EQ(check.answer.get().json, R"({"version":"0.2.0","current_version":"0.1.0-alpha.2"})");
  router.dispatch(both.call);
  // The failure reaches the page as a JSON string with the reason, so its quotes are part of the
  // expected text.
  ASSERT_TRUE(both.answered_within(10s));
  auto answer = both.answer.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("the update is not signed")");
}

}  // namespace
}  // namespace quorva::shell::plugins::updater
