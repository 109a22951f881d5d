// Build-time tool: compresses every file of a front-end distribution directory with Brotli and writes a C++
// source that holds them as a read-only table sorted by key, with the CSP hash sources of the scripts.
//
//   embed_assets <distribution dir> <output .cpp> <qualified function name> [--without-source-maps]
//
// --without-source-maps leaves the *.map files out (a release build: only the web inspector reads them).
//
// The output defines `const quorva::shell::assets::AssetTable& <function>()`. It is rewritten only when its
// text changes, so an unchanged distribution does not recompile anything.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string bytes;
  std::string compressed;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& bytes, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

// "'sha256-<standard base64 of the digest>'", the CSP hash source of `bytes`.
std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) die("sha256 failed");
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The bodies of the inline scripts of an HTML page (a <script> element without a src attribute). Inline
// styles need no hash: the policy admits them with 'unsafe-inline', which a hash source would switch off.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view tag(low.data() + pos + 7, tag_end - pos - 7);
    static const std::regex kSrc(R"((^|\s)src\s*(=|$|\s))");
    const bool has_src = std::regex_search(std::string(tag), kSrc);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

void append_literal(std::string& out, std::string_view bytes) {
  out += "    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      column += 4;
    }
  }
  out += "\"";
}

std::string literal(std::string_view text) {
  std::string out;
  append_literal(out, text);
  return out.substr(4);  // without the indentation
}

}  // namespace

int main(int argc, char** argv) {
  const bool options_ok = argc == 4 || (argc == 5 && std::string_view(argv[4]) == "--without-source-maps");
  if (!options_ok)
    die("usage: embed_assets <dist dir> <output.cpp> <qualified function name> [--without-source-maps]");
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  const bool without_source_maps = argc == 5;

  if (!fs::is_directory(dist)) die("not a directory: " + dist.string());
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    std::string key = "/" + fs::relative(item.path(), dist).generic_string();
    const std::string low = lower(key);
    if (without_source_maps && ends_with(low, ".map")) continue;
    std::string bytes = read_all(item.path());
    const bool text = ends_with(low, ".html") || ends_with(low, ".js") || ends_with(low, ".mjs") ||
                      ends_with(low, ".css") || ends_with(low, ".map") || ends_with(low, ".json") ||
                      ends_with(low, ".svg") || ends_with(low, ".txt") || ends_with(low, ".md");
    std::string compressed = compress(bytes, text);
    entries.push_back({std::move(key), std::move(bytes), std::move(compressed)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& e : entries) {
    const std::string low = lower(e.key);
    if (ends_with(low, ".js")) script_hashes.push_back(hash_source(e.bytes));
    if (ends_with(low, ".html")) {
      auto& list = page_hashes[e.key];
      for (const auto& body : inline_scripts(e.bytes)) list.push_back(hash_source(body));
    }
  }

  std::string ns;
  std::string name = function;
  if (const auto cut = function.rfind("::"); cut != std::string::npos) {
    ns = function.substr(0, cut);
    name = function.substr(cut + 2);
  }

  std::string src;
  src += "// Generated by embed_assets from " + dist.generic_string() + "; do not edit.\n";
  src += "#include \"shell/assets.hpp\"\n\nnamespace {\n\nusing quorva::shell::assets::Asset;\n";
  src += "using quorva::shell::assets::AssetTable;\nusing quorva::shell::assets::PageHashes;\n\n";
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src += "// " + entries[i].key + ": " + std::to_string(entries[i].bytes.size()) + " bytes\n";
    src += "constexpr char kData" + std::to_string(i) + "[] =\n";
    append_literal(src, entries[i].compressed);
    src += ";\n\n";
    total += entries[i].compressed.size();
  }
  if (!entries.empty()) {
    src += "constexpr Asset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      src += "    {" + literal(entries[i].key) + ", {kData" + std::to_string(i) + ", sizeof kData" +
             std::to_string(i) + " - 1}},\n";
    src += "};\n";
  }
  if (!script_hashes.empty()) {
    src += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) src += "    " + literal(h) + ",\n";
    src += "};\n";
  }
  std::size_t index = 0;
  for (const auto& [page, hashes] : page_hashes) {
    if (!hashes.empty()) {
      src += "constexpr std::string_view kPage" + std::to_string(index) + "[] = {\n";
      for (const auto& h : hashes) src += "    " + literal(h) + ",\n";
      src += "};\n";
    }
    ++index;
  }
  if (!page_hashes.empty()) {
    src += "constexpr PageHashes kPages[] = {\n";
    index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      src += "    {" + literal(page) + ", " +
             (hashes.empty() ? std::string("{}") : "kPage" + std::to_string(index)) + "},\n";
      ++index;
    }
    src += "};\n";
  }
  src += "\nconstexpr AssetTable kTable{";
  src += entries.empty() ? "{}" : "kAssets";
  src += script_hashes.empty() ? ", {}" : ", kScriptHashes";
  src += page_hashes.empty() ? ", {}" : ", kPages";
  src += "};\n\n}  // namespace\n\n";
  src += "// " + std::to_string(entries.size()) + " assets, " + std::to_string(total) + " compressed bytes\n";
  if (!ns.empty()) src += "namespace " + ns + " {\n";
  src += "const quorva::shell::assets::AssetTable& " + name + "() { return kTable; }\n";
  if (!ns.empty()) src += "}  // namespace " + ns + "\n";

  std::string existing;
  if (fs::exists(output)) existing = read_all(output);
  if (existing != src) {
    const fs::path temp = output.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << src;
      if (!out) die("cannot write " + temp.string());
    }
    fs::rename(temp, output);
  }
  return 0;
}
