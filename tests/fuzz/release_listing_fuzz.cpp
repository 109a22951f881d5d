// area: image
// A release listing as the release API answers it, and what the installers take from it: the scored
// assets, the runner's asset (its name becomes a file name) and its digest. A listing that reads must write
// text that reads back to the same listing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "image/runner_install.hpp"
#include "llm/server/release_asset.hpp"
#include "runtime/http/release.hpp"
#include "storage/json.hpp"

namespace json = quorva::storage::json;
namespace http = quorva::runtime::http;
namespace runner_install = quorva::image::runner_install;
using quorva::fuzz::fail;

namespace {

// Folds A to Z alone and leaves other bytes as they are, UTF-8 sequences included, so the result
// does not depend on the locale. Both name checks below go through it: "Linux" and "LINUX" count
// the same, and so do ".zip" and ".ZIP".
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The same bytes are first tried as a single asset. Input that does not parse is no failure
  // here; just a value that was read has to survive being written and read again.
  if (auto asset = json::from_text<http::GithubAsset>(input)) {
    auto again = json::from_text<http::GithubAsset>(json::to_pretty(*asset));
    if (!again || !(*again == *asset)) fail("an asset does not read back");
  }
  auto release = json::from_text<http::GithubRelease>(input);
  if (!release) return 0;
  auto again = json::from_text<http::GithubRelease>(json::to_pretty(*release));
  if (!again || !(*again == *release)) fail("a listing does not read back");

  for (const auto& asset : release->assets) {
    const auto scored = quorva::llm::server::release_asset::score_asset(asset);
    const std::string name = lower(asset.name);
    // Checked both ways: a name with "linux" in any case must get a score, and a name without it
    // must get none.
    if (scored.has_value() != (name.find("linux") != std::string::npos)) fail("a build for another system scored");
    if (scored && (scored->score < -50 || scored->score > 100)) fail("a score out of range");
    if (scored && (scored->name != asset.name || scored->browser_download_url != asset.browser_download_url))
      fail("a scored asset lost its name or address");
  }
  if (auto chosen = runner_install::select_runner_asset(*release)) {
    if (!runner_install::is_plain_release_name(chosen->name)) fail("the runner's asset name is no plain file name");
    if (chosen->name.find('/') != std::string::npos || chosen->name == "." || chosen->name == "..")
      fail("the runner's asset name leads elsewhere");
    if (!lower(chosen->name).ends_with(".zip")) fail("the runner's asset is no zip");
    // Compares whole assets, not names, so a chosen asset with an altered address or digest is
    // caught as well.
    if (std::find(release->assets.begin(), release->assets.end(), *chosen) == release->assets.end())
      fail("the runner's asset is not one of the listing's");
    if (auto hex = runner_install::sha256_of_digest(chosen->digest)) {
      // A SHA-256 is 32 bytes, hence 64 hex digits; either case is accepted.
      if (hex->size() != 64 || !std::all_of(hex->begin(), hex->end(), hex_digit)) fail("a digest that is no SHA-256");
    }
  }
  // Feeds the digest reader up to four suffixes, each at least 64 bytes long. An input of 66 bytes
  // gives those starting at 0, 1 and 2; one under 64 bytes gives none. The results are dropped, so
  // these calls look for crashes alone.
  for (std::size_t i = 0; i + 64 <= input.size() && i < 4; ++i)
    (void)runner_install::sha256_of_digest(std::string(input.substr(i)));
  (void)runner_install::is_plain_release_name(input);
  return 0;
}
