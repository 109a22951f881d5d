/*
 * Checks the table of Brotli-compressed web files built into the program against the distribution
 * folder it was made from. A request path is decoded and resolved to a key, the key is looked up
 * and its stream decompressed, and the entry page stands in when no candidate can be read. The
 * hash sources for a page's scripts are worked out again here from the files on disk, so that the
 * table's own values are compared with an independent result. Small hand-made tables supply the
 * damaged streams.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fixture_assets.hpp"
#include "support/temp_home.hpp"

namespace quorva::shell::assets {
namespace {

namespace fs = std::filesystem;
using testing::fixture_assets;
using testing::fixture_dist_dir;
using testing::read_file;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The leading slash of the key has to go: joining a folder with an absolute path would drop the
// folder and read from the root of the file system.
std::string file_of(std::string_view key) { return read_file(fs::path(fixture_dist_dir()) / key.substr(1)); }

std::string brotli(std::string_view text) {
  // The size goes in as the capacity of the buffer and comes back as the number of bytes written,
  // which is why the string is cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Builds a hash source as a Content-Security-Policy writes it, with the single quotes included:
// the SHA-256 of the exact bytes, in base64.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // A 32-byte digest becomes 44 base64 characters, and EVP_EncodeBlock adds a NUL, so 45 of the 64
  // bytes are used. The returned count leaves the NUL out.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, TableHoldsEveryFileOfTheDistributionByteForByte) {
  std::map<std::string, std::string> on_disk;
  for (const auto& item : fs::recursive_directory_iterator(fixture_dist_dir()))
    if (item.is_regular_file())
      on_disk[fmt::format("/{}", fs::relative(item.path(), fixture_dist_dir()).generic_string())] =
          read_file(item.path());

  const auto& table = fixture_assets();
  // Equal counts, together with the lookup of each file below, also rule out table entries that
  // have no file on disk.
  ASSERT_EQ(table.assets.size(), on_disk.size());
  EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                             [](const Asset& a, const Asset& b) { return a.key < b.key; }));
  for (const auto& [key, content] : on_disk) {
    SCOPED_TRACE(key);
    const auto got = lookup(table, key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes_of(content));
  }
  // The font-like file holds every byte value, NULs included.
  const auto font = lookup(table, "/fonts/test-font.woff2");
  ASSERT_TRUE(font);
  EXPECT_GT(font->size(), 4096u);  // more than one working buffer each way
  const auto entry = std::find_if(table.assets.begin(), table.assets.end(),
                                  [](const Asset& a) { return a.key == "/fonts/test-font.woff2"; });
  // The compressed side has to exceed 4096 bytes too, or the input would fit into a single buffer.
  EXPECT_GT(entry->compressed.size(), 4096u);
  EXPECT_EQ(std::string(font->begin(), font->end()), file_of("/fonts/test-font.woff2"));
}

// Lookup compares keys as they are, with case and slashes. Adding a missing slash or dropping a
// trailing one is left to resolve.
TEST(EmbeddedAssets, LookupNeedsTheExactKey) {
  const auto& table = fixture_assets();
  EXPECT_TRUE(lookup(table, "/index.html"));
  EXPECT_FALSE(lookup(table, "index.html"));
  EXPECT_FALSE(lookup(table, "/INDEX.HTML"));
  EXPECT_FALSE(lookup(table, "/index.html/"));
  EXPECT_FALSE(lookup(table, ""));
}

// A request becomes one key, which is tried as it stands, with .html and with /index.html added;
// when none of them hits, the entry page is served. For /page/ the trailing slash goes first,
// /page itself is a miss, and /page.html is found.
TEST(EmbeddedAssets, ResolvesRequestPathsInTheFixedOrder) {
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/page.html", "/page.html"},
      {"/page", "/page.html"},                       // key + ".html"
      {"/page/", "/page.html"},                      // trailing "/" dropped first
      {"/dir", "/dir/index.html"},                   // key + "/index.html"
      {"/dir/", "/dir/index.html"},
      {"/dir/index.html", "/dir/index.html"},
      {"/assets/app.js.map", "/assets/app.js.map"},  // source maps are served
      {"/models", "/index.html"},                    // a route of the page
      {"/models/", "/index.html"},
      {"/no/such/file.js", "/index.html"},
      {"/%61ssets/app.css", "/assets/app.css"},      // percent-decoded
      {"/assets%2Fapp.css", "/assets/app.css"},
      {"/p%61ge", "/page.html"},
      {"/%ff", "/index.html"},                       // invalid UTF-8 becomes U+FFFD: a miss
      {"/%zz", "/index.html"},
      {"//page", "/index.html"},                     // only one leading "/" is stripped
      {"page", "/page.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const auto got = resolve(fixture_assets(), c.request);
    ASSERT_TRUE(got.has_value());
    // The key names the file that was served, not the one asked for, so a route such as /models
    // reports /index.html.
    EXPECT_EQ(got->key, c.served);
    EXPECT_EQ(got->bytes, bytes_of(file_of(c.served)));
    // The html flag follows the served file as well: /no/such/file.js is answered with a page and
    // must be marked as one.
    EXPECT_EQ(got->html, c.served.ends_with(".html"));
  }
}

TEST(EmbeddedAssets, ServedFilesCarryTheirContentType) {
  EXPECT_EQ(resolve(fixture_assets(), "/")->content_type, "text/html");
  EXPECT_EQ(resolve(fixture_assets(), "/assets/app.js")->content_type, "text/javascript");
  EXPECT_EQ(resolve(fixture_assets(), "/assets/app.js.map")->content_type, "application/json");
  EXPECT_EQ(resolve(fixture_assets(), "/assets/app.css")->content_type, "text/css");
  EXPECT_EQ(resolve(fixture_assets(), "/fonts/test-font.woff2")->content_type, "font/woff2");
  EXPECT_EQ(resolve(fixture_assets(), "/brand/quorva-icon.png")->content_type, "image/png");

  // The extension is matched without regard to case and is looked for in the last path segment
  // only: the dot in the folder of /v1.2/readme does not count, so the general binary type is
  // used.
  const std::pair<std::string_view, std::string_view> by_extension[] = {
      {"/a.mjs", "text/javascript"}, {"/a.json", "application/json"}, {"/a.svg", "image/svg+xml"},
      {"/a.jpg", "image/jpeg"},      {"/a.JPEG", "image/jpeg"},       {"/a.webp", "image/webp"},
      {"/a.ico", "image/x-icon"},    {"/a.woff", "font/woff"},        {"/a.ttf", "font/ttf"},
      {"/a.txt", "text/plain"},      {"/a.md", "text/markdown"},      {"/a.wasm", "application/wasm"},
      {"/a.HTML", "text/html"},      {"/a", "application/octet-stream"}, {"/a.bin", "application/octet-stream"},
      {"/v1.2/readme", "application/octet-stream"},
  };
  for (const auto& [key, type] : by_extension) EXPECT_EQ(content_type(key), type) << key;
}

TEST(EmbeddedAssets, PercentDecodingKeepsWhatIsNotAnEscapeAndRepairsUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b", "a b"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%ff", "\xEF\xBF\xBD"},
      {"x%C3", "x\xEF\xBF\xBD"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"100%", "100%"},
      {"%2541", "%41"},  // decoded once only
  };
  // UTF-8 is repaired over the decoded bytes as a whole, so three escapes in a row can form one
  // character, while a lone %ff or an unfinished %C3 becomes U+FFFD. Decoding %2541 a second time
  // would turn %41 into A.
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(EmbeddedAssets, AStreamThatDoesNotDecompressIsAMiss) {
  const std::string page = "<!doctype html><p>entry</p>";
  const std::string big(100'000, 'q');  // many 4 KiB output buffers
  const std::string good_page = brotli(page);
  const std::string good_big = brotli(big);
  // One byte in the middle is altered and two are added at the end. The added bytes matter if the
  // altered stream should still decode, because data after the end of a stream is refused, as
  // /trailing.html shows.
  std::string corrupt = brotli("console.log('never');");
  corrupt[corrupt.size() / 2] ^= 0x5A;
  corrupt += "\xFF\xFF";
  // Half of a stream never reaches its end marker, so whatever output it has given by then must
  // not be served as the file.
  const std::string truncated = good_big.substr(0, good_big.size() / 2);
  const std::string trailing = good_page + "junk";

  // The entries are written in key order, the same order the embedded table is checked for above.
  const Asset table_assets[] = {
      {"/big.txt", good_big},  {"/broken.js", corrupt}, {"/index.html", good_page},
      {"/trailing.html", trailing}, {"/truncated.txt", truncated},
  };
  const AssetTable table{table_assets, {}, {}};

  EXPECT_EQ(lookup(table, "/big.txt"), bytes_of(big));
  EXPECT_FALSE(lookup(table, "/broken.js"));
  EXPECT_FALSE(lookup(table, "/truncated.txt"));
  EXPECT_FALSE(lookup(table, "/trailing.html"));
  // Empty input is not a finished stream, so it is a failure and not an empty file.
  EXPECT_FALSE(decompress(""));

  // A candidate that exists but cannot be decompressed is treated like a missing one. For
  // /trailing the key with .html added is in the table, yet the search goes on to the entry page.
  for (std::string_view request : {"/broken.js", "/truncated.txt", "/trailing"}) {
    const auto got = resolve(table, request);
    ASSERT_TRUE(got) << request;
    EXPECT_EQ(got->key, "/index.html") << request;
    EXPECT_EQ(got->bytes, bytes_of(page));
  }

  // Without a readable entry page nothing can be served.
  const Asset broken_entry[] = {{"/index.html", corrupt}};
  EXPECT_FALSE(resolve(AssetTable{broken_entry, {}, {}}, "/"));
  EXPECT_FALSE(resolve(AssetTable{}, "/anything"));
}

TEST(EmbeddedAssets, HashSourcesAreTheScriptsThenThePagesInlineScripts) {
  const auto& table = fixture_assets();
  std::vector<std::string> scripts;
  // The extension is the part after the last dot, so app.js.map counts as .map and is not taken
  // for a script.
  for (const auto& item : fs::recursive_directory_iterator(fixture_dist_dir()))
    if (item.path().extension() == ".js")
      scripts.push_back(fmt::format("/{}", fs::relative(item.path(), fixture_dist_dir()).generic_string()));
  // Folder iteration has no fixed order, while the hash list is expected in key order.
  std::sort(scripts.begin(), scripts.end());
  ASSERT_EQ(scripts.size(), 2u);

  std::vector<std::string> expected;
  for (const auto& key : scripts) expected.push_back(sha256_source(file_of(key)));
  for (const auto& h : expected) {
    // The length is 8 characters for the opening quote and sha256-, 44 of base64 and 1 for the
    // closing quote. 32 bytes leave a last group of two, which base64 pads with a single equals
    // sign.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(h.substr(h.size() - 2), "='");
  }
  // The entry page has no inline script, so its list is just the script files.
  EXPECT_EQ(hash_sources(table, "/index.html"), expected);

  // page.html has one inline script; its hash follows the script hashes.
  const std::string page = file_of("/page.html");
  // The text starts right after the bracket that closes the opening tag and runs up to the closing
  // tag. Whitespace and line breaks in between are part of the hash, since a browser hashes the
  // script text exactly as it stands.
  const auto open = page.find('>', page.find("<script>")) + 1;
  const auto close = page.find("</script>", open);
  auto with_inline = expected;
  with_inline.push_back(sha256_source(page.substr(open, close - open)));
  EXPECT_EQ(hash_sources(table, "/page.html"), with_inline);

  // An unknown page is no error: it gets the hashes of the script files without any inline ones.
  EXPECT_EQ(hash_sources(table, "/not-a-page.html"), expected);
  ASSERT_EQ(table.inline_hashes.size(), 3u);  // every HTML page, the entry page's list empty
  // The pages are in key order, /dir/index.html, /index.html and /page.html, which puts the entry
  // page at index 1.
  EXPECT_EQ(table.inline_hashes[1].page, "/index.html");
  EXPECT_TRUE(table.inline_hashes[1].hashes.empty());
}

}  // namespace
}  // namespace quorva::shell::assets
