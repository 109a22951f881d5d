/*
 * Pins down how one asset entry of a release listing is read from JSON and written back: unknown
 * keys are skipped, digest and size may be null, and the name and download URL are required.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/http/release.hpp"
#include "storage/json.hpp"

namespace json = quorva::storage::json;
using quorva::runtime::http::GithubAsset;

TEST(GithubAssetJson, ReadsTheListingEntry) {
  // An entry as the release listing gives it, with the keys the record does not keep.
  const auto full = json::from_text<GithubAsset>(
      R"({"url":"https://api.example.invalid/repos/o/r/releases/assets/1","id":1,"name":"sd-linux.zip",)"
      R"("label":"","uploader":{"login":"x"},"content_type":"application/zip","state":"uploaded","size":1024,)"
      R"("digest":"sha256:2151b604e3429bff440b9fbc03eb3617bc2603cda96c95b9bb05277f9ddba255","download_count":42,)"
      R"("browser_download_url":"https://example.invalid/download/v1/sd-linux.zip"})");
  ASSERT_TRUE(full) << full.error().message;
  // Compares the whole record in the order name, URL, digest, size, so a mixed-up field mapping
  // fails as well.
  EXPECT_EQ(*full, (GithubAsset{"sd-linux.zip", "https://example.invalid/download/v1/sd-linux.zip",
                                "sha256:2151b604e3429bff440b9fbc03eb3617bc2603cda96c95b9bb05277f9ddba255", 1024}));

  // Older assets: digest null or missing, size null.
  const auto old = json::from_text<GithubAsset>(R"({"name":"a","browser_download_url":"u","digest":null,"size":null})");
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (GithubAsset{"a", "u", std::nullopt, std::nullopt}));
  // Empty optionals are written as null instead of being left out, and the key order is fixed, so
  // the text read above comes back unchanged.
  EXPECT_EQ(json::to_compact(*old), R"({"name":"a","browser_download_url":"u","digest":null,"size":null})");
}

TEST(GithubAssetJson, Refusals) {
  struct Case {
    const char* text;
    // A part of the expected message. The size is unsigned, so -1 is refused rather than wrapped
    // to a huge number, and a repeated key is an error, not a silent overwrite.
    const char* error;
  } cases[] = {
      {R"({"browser_download_url":"u"})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `browser_download_url`"},
      {R"({"name":null,"browser_download_url":"u"})", "invalid type: null, expected a string"},
      {R"({"name":"a","browser_download_url":"u","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","name":"b","browser_download_url":"u"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    const auto r = json::from_text<GithubAsset>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(c.error));
  }
}
