#include "image/runner_install.hpp"

namespace quorva::image::runner_install {

namespace {

namespace json = storage::json;

constexpr std::string_view kAssetFields[] = {"name", "browser_download_url", "digest", "size"};
constexpr json::StructSpec kAssetSpec{"GithubAsset", kAssetFields, 4, 4};

}  // namespace

void GithubAsset::write(json::Writer& w) const {
  w.begin_object();
  w.key("name").string(name);
  w.key("browser_download_url").string(browser_download_url);
  w.key("digest").string_or_null(digest);
  w.key("size").integer_or_null(size);
  w.end_object();
}

json::Result<GithubAsset> GithubAsset::read(const json::Reader& rd, const json::Node& node) {
  GithubAsset a;
  auto seen = json::read_struct(rd, node, kAssetSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(a.name, rd.string(n));
      case 1: return json::assign(a.browser_download_url, rd.string(n));
      case 2: return json::assign(a.digest, rd.opt_string(n));
      default: return json::assign(a.size, rd.opt_integer<std::uint64_t>(n));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = json::require(rd, node, kAssetSpec, *seen, {0, 1})) return std::unexpected(*e);
  return a;
}

}  // namespace quorva::image::runner_install
