#pragma once
// The web front end carried inside the program: a read-only table, sorted by key, of Brotli-compressed files
// made at build time (cmake/EmbedAssets.cmake), the CSP hash sources of its scripts, and how a request of
// the web view is resolved against it. Nothing here reads the disk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::shell::assets {

// One file: its path in the distribution with a leading "/", and its Brotli stream.
struct Asset {
  std::string_view key;
  std::string_view compressed;
};

// Hash sources ("'sha256-…'") of the inline scripts of one HTML page.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const Asset> assets;                   // ascending byte order of `key`
  std::span<const std::string_view> script_hashes;  // one per ".js" file
  std::span<const PageHashes> inline_hashes;        // one per HTML page
};

// The decompressed bytes of `key`, in a fresh buffer; nothing when the key is unknown or its stream does
// not decompress cleanly.
std::optional<std::vector<std::uint8_t>> lookup(const AssetTable& table, std::string_view key);

// Brotli decoding through 4 KiB working buffers; nothing on a corrupt or truncated stream, or one with
// bytes after its end.
std::optional<std::vector<std::uint8_t>> decompress(std::string_view compressed);

// Percent-decoding of a URL path; a "%" not followed by two hex digits stays as it is, and byte sequences
// that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view path);

// The MIME type for a key's file extension (letter case ignored); application/octet-stream when unknown.
std::string_view content_type(std::string_view key);

struct Resolved {
  std::string key;  // the asset served, with its leading "/"
  std::vector<std::uint8_t> bytes;
  std::string_view content_type;
  bool html = false;
};

// Answers a request path of the web view (still percent-encoded, without query): drop one trailing "/",
// decode, strip one leading "/", empty means "index.html"; then the key, the key + ".html", the key +
// "/index.html" and last "/index.html", so that any unknown path gets the entry page. Nothing only when
// not even the entry page can be served.
std::optional<Resolved> resolve(const AssetTable& table, std::string_view request_path);

// The hash sources a page is served with: every script hash, then the page's inline hashes.
std::vector<std::string> hash_sources(const AssetTable& table, std::string_view page_key);

}  // namespace quorva::shell::assets
