/*
 * Answers requests of the web view from Brotli streams held in memory. resolve turns a request
 * path into up to four candidate keys, and lookup finds each by binary search and decompresses it;
 * the first that works is returned with its MIME type. Nothing decompressed is kept, so every
 * request decodes its file again. hash_sources stands apart and collects the CSP hashes for a page
 * key from the same table.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "diagnostics/text.hpp"

namespace quorva::shell::assets {

namespace {

constexpr std::size_t kBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Looks for the dot only after the last slash: "/a/b.PNG" gives "png", while "/a.b/c" gives an
// empty string.
std::string lower_extension(std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, kBufferSize> in_buffer;
  std::array<std::uint8_t, kBufferSize> out_buffer;
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buffer.data();

  for (;;) {
    // Refills only when the decoder has used up the buffer, since overwriting it earlier would
    // lose unread input.
    if (avail_in == 0 && consumed < compressed.size()) {
      const std::size_t n = std::min(kBufferSize, compressed.size() - consumed);
      std::copy_n(compressed.data() + consumed, n, reinterpret_cast<char*>(in_buffer.data()));
      consumed += n;
      avail_in = n;
      next_in = in_buffer.data();
    }
    std::size_t avail_out = out_buffer.size();
    std::uint8_t* next_out = out_buffer.data();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out past what it wrote, so just those bytes are appended. This
    // comes before the switch so that the last block is kept on success.
    out.insert(out.end(), out_buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success means the stream has ended; input left in the buffer or not yet copied is
        // trailing data.
        if (avail_in != 0 || consumed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // More input is wanted but none is left: the stream is truncated. Without this check the
        // loop would never end.
        if (consumed == compressed.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> lookup(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key.
  if (it == table.assets.end() || it->key != key) return std::nullopt;
  return decompress(it->compressed);
}

std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The bound makes sure both digits exist, so "%4" at the end stays as it is. "%41" gives 4 *
    // 16 + 1 = 65, the letter A.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  // UTF-8 is checked only on the joined bytes, because one character may span several escapes, as
  // in "%C3%A9".
  return diagnostics::text::lossy(bytes);
}

std::string_view content_type(std::string_view key) {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"webp", "image/webp"},
      {"ico", "image/x-icon"},     {"woff2", "font/woff2"},      {"woff", "font/woff"},
      {"ttf", "font/ttf"},         {"txt", "text/plain"},        {"md", "text/markdown"},
      {"wasm", "application/wasm"},
  };
  const std::string ext = lower_extension(key);
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.mime;
  return "application/octet-stream";
}

std::optional<Resolved> resolve(const AssetTable& table, std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  // "/about/" tries "/about", "/about.html", "/about/index.html" and "/index.html" in this order.
  // A key whose stream fails to decode is passed over like a missing one.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = lookup(table, candidate)) {
      const auto type = content_type(candidate);
      return Resolved{candidate, std::move(*bytes), type, type == "text/html"};
    }
  }
  return std::nullopt;
}

std::vector<std::string> hash_sources(const AssetTable& table, std::string_view page_key) {
  std::vector<std::string> out(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& page : table.inline_hashes)
    if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

}  // namespace quorva::shell::assets
