/*
 * Pins the shell's content security policy and its startup record to exact values, so a change to
 * either has to be made here as well. The policy tests follow one path: the fixed base text goes
 * into page_policy together with a page's hash sources, and the served result is cut back into
 * directives and sources for checking. The record tests build the configuration from the shared
 * fixture assets, first directly and then through the helper that uses a separate thread with its
 * own stack size.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "support/fixture_assets.hpp"

namespace quorva::shell::app_config {
namespace {

// Keeps empty pieces, so n separators give n + 1 parts and an empty text gives one empty part. The
// separator must not be empty: the search would then find it at the same place forever.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    // With no separator left, at is npos and the count is huge; substr cuts it at the end of the
    // text, which yields the last piece.
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + separator.size();
  }
}

TEST(ContentSecurityPolicy, IsTheFixedTextOfFiveDirectives) {
  const std::string csp = content_security_policy();
  EXPECT_EQ(csp,
            "default-src 'self'; "
            "img-src 'self' data: blob: https://image.civitai.com https://*.civitai.com; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost");
  EXPECT_EQ(csp.size(), 197u);
  EXPECT_EQ(csp.find("script-src"), std::string::npos);
  EXPECT_EQ(csp.find("frame-src"), std::string::npos);  // frames fall under default-src 'self'
}

TEST(ContentSecurityPolicy, PagesGetAScriptSourceWithExactlyTheScriptHashes) {
  const auto& table = testing::fixture_assets();
  const std::string base = content_security_policy();
  const std::string served = page_policy(base, assets::hash_sources(table, "/index.html"));

  ASSERT_TRUE(served.starts_with(base + "; script-src "));
  const auto directives = split(served, "; ");
  // The five base directives plus the appended script-src.
  ASSERT_EQ(directives.size(), 6u);
  const auto sources = split(directives.back(), " ");
  // Guards the two index reads and the begin() + 2 below.
  ASSERT_GE(sources.size(), 2u);
  EXPECT_EQ(sources[0], "script-src");
  EXPECT_EQ(sources[1], "'self'");  // what default-src already granted
  std::vector<std::string> hashes(sources.begin() + 2, sources.end());
  std::vector<std::string> expected(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(hashes.size(), 2u);
  // The search starts at script-src because style-src, earlier in the text, does hold
  // 'unsafe-inline'.
  EXPECT_EQ(served.find("'unsafe-inline'", served.find("script-src")), std::string::npos);

  // A page with inline scripts also gets their hashes, after the script hashes.
  const std::string probe = page_policy(base, assets::hash_sources(table, "/page.html"));
  // Two for the directive name and 'self', three for the hashes.
  EXPECT_EQ(split(split(probe, "; ").back(), " ").size(), 2u + 3u);
}

TEST(ContentSecurityPolicy, ScriptSourceStartsFromWhateverDefaultSrcGrants) {
  // default-src is found even when it is not the first directive, and its whole source list is
  // copied ahead of the hashes.
  EXPECT_EQ(page_policy("img-src x; default-src 'self' https://a.example", {"'sha256-A='"}),
            "img-src x; default-src 'self' https://a.example; script-src 'self' https://a.example 'sha256-A='");
  // Without a default-src the sources fall back to 'self', and an empty hash list leaves no
  // trailing space.
  EXPECT_EQ(page_policy("img-src x", {}), "img-src x; script-src 'self'");
}

TEST(AppConfig, RecordHoldsTheIdentityWindowAndPolicy) {
  const auto& table = testing::fixture_assets();
  const AppConfig config = make(table);
  EXPECT_EQ(config.identifier, "com.quorva.desktop");
  EXPECT_EQ(config.product_name, "Quorva Desktop");
  EXPECT_EQ(config.version, "0.1.0-alpha.2");
  EXPECT_NE(config.version, QUORVA_VERSION);  // the shell's version is not the build version
  EXPECT_EQ(kDescription.size(), 59u);
  // The record points at the caller's table, so the table must outlive it.
  EXPECT_EQ(config.assets, &table);
  EXPECT_EQ(config.content_security_policy, content_security_policy());

  const auto& w = config.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorva Desktop");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(w.theme, Theme::dark);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focus);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.center || w.zoom_hotkeys || w.incognito);

  if (dev_build()) {
    EXPECT_EQ(config.dev_url, "http://127.0.0.1:5173/");
    EXPECT_TRUE(config.developer_extras);
  } else {
    EXPECT_FALSE(config.dev_url.has_value());
    EXPECT_FALSE(config.developer_extras);
  }
}

TEST(AppConfig, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  // The body has to finish before the call returns, since its results are read right after. An
  // ASSERT inside the lambda leaves only the lambda; stack then stays 0 and the size check below
  // fails.
  ASSERT_TRUE(run_on_thread(kConfigThreadStack, "app-config", [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), caller);
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, 8'388'608u);

  // A stack the system refuses creates no thread and runs nothing.
  bool ran = false;
  // One byte is below the minimum stack size pthreads accepts.
  EXPECT_FALSE(run_on_thread(1, nullptr, [&] { ran = true; }));
  EXPECT_FALSE(ran);

  const AppConfig config = make_on_own_thread(testing::fixture_assets());
  EXPECT_EQ(config.assets, &testing::fixture_assets());
  EXPECT_EQ(config.window.label, "main");
}

}  // namespace
}  // namespace quorva::shell::app_config
