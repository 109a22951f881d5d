// A checked download is installed only when it is the file asked for: its digest (the job's, else the one
// the hub names on its redirect), else its size, and never a web page. A resume is checked over the bytes
// already on disk too; a web page answering a resume (a captive portal) keeps them for a later Resume.

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/crc32.hpp"
#include "downloads/download_fixture.hpp"
#include "downloads/orchestrator.hpp"
#include "llm/server/download.hpp"
#include "support/fake_hub.hpp"
#include "support/release_host.hpp"
#include "support/temp_home.hpp"

namespace quorva::downloads::testing {
namespace {

using quorva::testing::FakeHub;
using quorva::testing::FakeReleaseHost;
using quorva::testing::TempDir;
using types::FailureClass;

constexpr const char* kSignInPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Sign in</title></head>"
    "<body>Please sign in</body></html>\n";

job::JobConfig checked() {
  job::JobConfig c;
  c.check_when_known = true;
  c.linked_facts = true;
  return c;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ContentCheck, FirstBytesOfAWebPage) {
  using job::WebPage;
  const struct {
    std::string bytes;
    WebPage page;
  } cases[] = {
      {"<!DOCTYPE html>\n<html>", WebPage::yes},
      {"<!doctype HTML><title>x", WebPage::yes},
      {"\xEF\xBB\xBF \r\n\t<HTML lang=en>", WebPage::yes},
      {"<html", WebPage::yes},
      {"", WebPage::undecided},
      {"\xEF\xBB", WebPage::undecided},
      {"   \n", WebPage::undecided},
      {"<!DOCTY", WebPage::undecided},
      {"<ht", WebPage::undecided},
      {"GGUF\x03\x00\x00\x00", WebPage::no},
      {"<head><title>", WebPage::no},
      {"<?xml version=\"1.0\"?>", WebPage::no},
      {"<!doctype xml", WebPage::no},
      {"\xEF\xBB\xBE<html>", WebPage::no},
      {std::string(2000, ' ') + "<html>", WebPage::no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 24));
    EXPECT_EQ(job::sniff_web_page(bytes_of(c.bytes)), c.page);
  }
  EXPECT_TRUE(job::is_html_type("text/html; charset=utf-8"));
  EXPECT_TRUE(job::is_html_type("Text/HTML"));
  EXPECT_TRUE(job::is_html_type("application/xhtml+xml"));
  EXPECT_FALSE(job::is_html_type("application/octet-stream"));
  EXPECT_FALSE(job::is_html_type("text/plain"));
}

// One fresh download per answer: what is installed, and how a refusal is classed.
TEST(ContentCheck, AFreshDownloadIsInstalledOnlyWhenItIsTheFile) {
  const std::string body = pattern(300'000, 5);
  const std::string right = sha256_hex(body);
  struct Case {
    const char* label;
    FakeReleaseHost::Asset asset;
    std::optional<std::string> digest;
    std::optional<job::ExpectedSize> size;
    std::optional<FailureClass> refused;  // none: installed
  };
  const Case cases[] = {
      {"right digest", {.body = body}, right, std::nullopt, std::nullopt},
      {"right digest in upper case", {.body = body}, [&] {
         std::string u = right;
         for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       }(), std::nullopt, std::nullopt},
      {"wrong digest", {.body = body}, sha256_hex("another file"), std::nullopt, FailureClass::Checksum},
      {"a digest wins over a size that fits", {.body = body}, sha256_hex("x"),
       job::ExpectedSize{body.size(), 0}, FailureClass::Checksum},
      {"no digest, the size within its slack", {.body = body}, std::nullopt,
       job::ExpectedSize{body.size() + 1000, 1024}, std::nullopt},
      {"no digest, the wrong size", {.body = std::string(105, 'x')}, std::nullopt,
       job::ExpectedSize{1'049'190, 1024}, FailureClass::Checksum},
      {"a web page by its Content-Type", {.body = body, .content_type = "text/html; charset=utf-8"}, right,
       std::nullopt, FailureClass::NotAvailable},
      {"a web page by its first bytes", {.body = kSignInPage}, right, std::nullopt,
       FailureClass::NotAvailable},
      {"a web page after a byte-order mark, chunked",
       {.body = std::string("\xEF\xBB\xBF\n  ") + "<HTML><body>portal</body></HTML>",
        .content_length = false},
       std::nullopt, std::nullopt, FailureClass::NotAvailable},
      {"a web page dripped a byte at a time",
       {.body = kSignInPage, .drip = std::chrono::milliseconds(1), .drip_bytes = 1}, std::nullopt,
       std::nullopt, FailureClass::NotAvailable},
      {"a file that only starts with '<'", {.body = "<" + body}, sha256_hex("<" + body), std::nullopt,
       std::nullopt},
      {"a tiny file, nothing known of it", {.body = "<h"}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    host.add_asset("/f.bin", c.asset);
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/f.bin";
    job.target = dir.path() / "lora.safetensors";
    job.settings = checked();
    job.digest = c.digest;
    job.size = c.size;
    // A part file that was never written is not there for the runner to remove: a web page creates none.
    bool part_made = false;
    job::SyncPolicy sync;
    sync.on_synced = [&](std::uint64_t) { part_made = true; };
    auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, {}, {}, {}, sync));
    EXPECT_FALSE(fs::exists(dir.path() / "lora.download"));
    if (!c.refused) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(read_file(job.target), c.asset.body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failure_class(), *c.refused) << r.error().display();
    EXPECT_FALSE(types::is_transient(r.error().failure_class()));
    EXPECT_FALSE(fs::exists(job.target));
    if (*c.refused == FailureClass::NotAvailable) {
      EXPECT_FALSE(part_made);
    }
  }
}

// The hub names a file's digest and size on its redirect to storage: without a digest of its own, a checked
// job holds the file to those.
TEST(ContentCheck, TheHubsLinkedDigestAndSizeStandInForTheJobs) {
  const std::string body = pattern(120'000, 8);
  struct Case {
    const char* label;
    std::optional<std::string> linked_etag;  // none: the hub names no digest (its size still)
    std::optional<std::string> job_digest;
    bool ok;
  };
  const Case cases[] = {
      {"the hub's digest, quoted", "\"" + sha256_hex(body) + "\"", std::nullopt, true},
      {"the hub's digest differs", "\"" + sha256_hex("elsewhere") + "\"", std::nullopt, false},
      {"the job's digest wins over the hub's", "\"" + sha256_hex("elsewhere") + "\"", sha256_hex(body), true},
      {"a git object id is no digest: the size holds", "\"0123456789abcdef0123456789abcdef01234567\"",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHub hub;
    const std::string path = FakeHub::resolve_path("owner/repo", "m.gguf");
    hub.put(path, {.body = body}, c.linked_etag);
    TempDir dir;
    TestJob job;
    job.source = hub.origin(FakeHub::Host::hub) + path;
    job.target = dir.path() / "m.gguf";
    job.extension = "gguf.part";
    job.settings = checked();
    job.digest = c.job_digest;
    auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, {}));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().display());
    EXPECT_EQ(fs::exists(job.target), c.ok);
    EXPECT_FALSE(fs::exists(dir.path() / "m.gguf.part"));
    if (!c.ok) {
      EXPECT_EQ(r.error(), DownloadError::ChecksumMismatch());
    }
  }
}

// A resume is compared over the whole file, the bytes on disk included; a web page in answer to it pauses
// with the part file as it was.
TEST(ContentCheck, AResumeIsCheckedOverTheWholeFile) {
  const std::string body = pattern(400'000, 11);
  const std::uint64_t n = 150'000;
  std::string altered = body.substr(0, n);
  for (std::size_t i = 1000; i < 1016; ++i) altered[i] = static_cast<char>(~altered[i]);
  struct Case {
    const char* label;
    FakeReleaseHost::Asset asset;
    std::string part_before;
    std::optional<FailureClass> refused;
  };
  const Case cases[] = {
      {"right digest after a resume", {.body = body}, body.substr(0, n), std::nullopt},
      {"the part file altered while paused", {.body = body}, altered, FailureClass::Checksum},
      {"a captive portal answers the resume", {.body = kSignInPage, .ignore_range = true,
                                                .content_type = "text/html"},
       body.substr(0, n), FailureClass::ConnectionLost},
      {"a captive portal without its Content-Type", {.body = kSignInPage, .ignore_range = true},
       body.substr(0, n), FailureClass::ConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    host.add_asset("/m.gguf", c.asset);
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/m.gguf";
    job.target = dir.path() / "m.gguf";
    job.extension = "gguf.part";
    job.settings = checked();
    job.digest = sha256_hex(body);
    const fs::path part = dir.path() / "m.gguf.part";
    write_file(part, c.part_before);
    // A caller that hears synced counts resumes later (the queue's way): a transient failure keeps the file.
    std::atomic<int> told_zero{0};
    job::SyncPolicy sync;
    sync.on_synced = [&](std::uint64_t synced) {
      if (synced == 0) ++told_zero;
    };
    auto r = run(orchestrator::run_job_with_context(job, n, nullptr, {}, {}, {}, sync));
    EXPECT_EQ(host.storage_ranges().front(), "bytes=" + std::to_string(n) + "-");
    if (!c.refused) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(sha256_hex(read_file(job.target)), sha256_hex(body));
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failure_class(), *c.refused) << r.error().display();
    EXPECT_FALSE(fs::exists(job.target));
    if (types::is_transient(*c.refused)) {
      EXPECT_EQ(read_file(part), c.part_before);
      EXPECT_EQ(told_zero.load(), 0);
    } else {
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

// A catalog that publishes no SHA-256 for a file may still publish its CRC-32: the file is held to that,
// over the whole file on a resume, and a SHA-256 when there is one wins over it.
TEST(ContentCheck, ACrc32StandsInForAMissingDigest) {
  const std::string body = pattern(300'000, 13);
  std::string inverted = body;
  inverted[123'456] = static_cast<char>(~inverted[123'456]);
  crypto::Crc32 crc;
  crc.update(body);
  const std::string right = crc.hex();
  std::string upper = right;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::uint64_t n = 200'000;
  struct Case {
    const char* label;
    std::string served;
    std::optional<std::string> digest;
    std::string crc32;
    std::optional<std::string> part_before;  // a resume from its end
    bool installed;
  };
  const Case cases[] = {
      {"the right CRC-32", body, std::nullopt, right, std::nullopt, true},
      {"the right CRC-32 in upper case", body, std::nullopt, upper, std::nullopt, true},
      {"one byte inverted", inverted, std::nullopt, right, std::nullopt, false},
      {"a SHA-256 wins over a CRC-32 that differs", body, sha256_hex(body), "00000000", std::nullopt, true},
      {"a SHA-256 that differs is not saved by a right CRC-32", body, sha256_hex("x"), right, std::nullopt,
       false},
      {"a resume counts the bytes on disk", body, std::nullopt, right, body.substr(0, n), true},
      {"a resume over an inverted byte on disk", body, std::nullopt, right, inverted.substr(0, n), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReleaseHost host;
    host.add_asset("/f.safetensors", {.body = c.served});
    TempDir dir;
    TestJob job;
    job.source = host.base_url() + "/f.safetensors";
    job.target = dir.path() / "f.safetensors";
    job.settings.check_when_known = true;
    job.digest = c.digest;
    job.crc32 = c.crc32;
    job.size = job::ExpectedSize{body.size(), 1024};
    const fs::path part = dir.path() / "f.download";
    std::uint64_t offset = 0;
    if (c.part_before) {
      write_file(part, *c.part_before);
      offset = c.part_before->size();
    }
    auto r = run(orchestrator::run_job_with_context(job, offset, nullptr, {}));
    EXPECT_FALSE(fs::exists(part));
    if (c.installed) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(read_file(job.target), body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DownloadError::ChecksumMismatch());
    EXPECT_EQ(r.error().failure_class(), FailureClass::Checksum);
    EXPECT_FALSE(fs::exists(job.target));
  }
}

// The hub's resolve redirects to a signed storage link, which storage refuses (403 "Request has expired")
// once it is past its time: the file is resolved again once, transparently; refused again, the download
// stops as an expired link (a later Resume resolves it again) and leaves nothing behind.
TEST(ContentCheck, AnExpiredHubStorageLinkIsResolvedAgainOnce) {
  const std::string body = pattern(150'000, 17);
  for (const int expired : {1, 2}) {
    SCOPED_TRACE(expired);
    FakeHub hub;
    const std::string path = FakeHub::resolve_path("owner/repo", "m.gguf");
    FakeReleaseHost::Asset asset{.body = body};
    asset.expired_links = expired;
    hub.put(path, asset, std::nullopt);
    TempDir dir;
    const llm::server::download::GgufHfJob job("owner-repo-m.gguf", hub.origin(FakeHub::Host::hub) + path,
                                               dir.path() / "m.gguf", loopback_endpoints());
    auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, {}));
    EXPECT_EQ(hub.file_requests().size(), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / "m.gguf.part"));
    if (expired == 1) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(read_file(job.target_path()), body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().cause(), types::FailureCause::LinkExpired);
    EXPECT_EQ(r.error().failure_class(), FailureClass::NotAvailable);
    EXPECT_TRUE(r.error().pauses());
    EXPECT_FALSE(fs::exists(job.target_path()));
  }
  // The hub's own 403 (a gated repository the account is not approved for) is no expired link.
  FakeHub hub;
  hub.trouble(FakeHub::Host::hub, FakeHub::resolve_path("owner/gated", "m.gguf"), FakeHub::Trouble::gated_in_body);
  TempDir dir;
  const llm::server::download::GgufHfJob job(
      "owner-gated-m.gguf", hub.origin(FakeHub::Host::hub) + FakeHub::resolve_path("owner/gated", "m.gguf"),
      dir.path() / "m.gguf", loopback_endpoints());
  auto r = run(orchestrator::run_job_with_context(job, 0, nullptr, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DownloadError::Kind::Unauthorized);
  EXPECT_NE(r.error().cause(), types::FailureCause::LinkExpired);
  EXPECT_TRUE(hub.file_requests().empty());
}

}  // namespace
}  // namespace quorva::downloads::testing
