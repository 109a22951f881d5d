/*
 * Checks how an HTTP status becomes a Cause and how the cause codes are spelled. cause_of_status
 * answers only where the status alone tells enough, while refusal_of_status prefers a cause
 * already known and otherwise calls a 4xx refused.
 */
#include "runtime/http/cause.hpp"

#include <gtest/gtest.h>

namespace quorva::runtime::http {
namespace {

using Code = Cause::Code;

TEST(Cause, WhatARefusedStatusSaysOnItsOwn) {
  struct Case {
    long status;
    std::optional<Code> code;
  } cases[] = {
      {404, Code::not_found},    {410, Code::not_found},    {429, Code::rate_limited}, {408, Code::offline},
      {500, Code::server_error}, {503, Code::server_error}, {599, Code::server_error}, {400, std::nullopt},
      {401, std::nullopt},       {403, std::nullopt},       {416, std::nullopt},       {600, std::nullopt},
      {302, std::nullopt},       {200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Every case passes a wait of 30, so a code that wrongly kept it would show.
    const auto cause = cause_of_status(c.status, 30);
    // Ends the test on a mismatch, since *c.code below must not read an empty optional.
    ASSERT_EQ(cause.has_value(), c.code.has_value());
    if (!cause) continue;
    EXPECT_EQ(cause->code, *c.code);
    // Only a rate limit keeps the wait.
    EXPECT_EQ(cause->retry_after_secs, *c.code == Code::rate_limited ? std::optional<std::uint32_t>(30) : std::nullopt);
  }
  EXPECT_EQ(cause_of_status(429), (Cause{Code::rate_limited, std::nullopt}));
}

TEST(Cause, ARefusalKeepsWhatWasSaidElseA4xxIsRefused) {
  EXPECT_EQ(refusal_of_status(403, Cause{Code::needs_approval, std::nullopt}), (Cause{Code::needs_approval, std::nullopt}));
  for (long status : {400, 401, 403, 416})
    EXPECT_EQ(refusal_of_status(status, std::nullopt), (Cause{Code::refused, std::nullopt})) << status;
  // 500 yields nothing here although cause_of_status calls it a server error: the fallback covers
  // 4xx.
  for (long status : {302, 500, 600}) EXPECT_EQ(refusal_of_status(status, std::nullopt), std::nullopt) << status;
}

TEST(Cause, CodeTextsInDeclarationOrder) {
  const auto codes = cause_codes();
  // Relies on unreadable being the last enumerator; one added after it must take its place here.
  ASSERT_EQ(codes.size(), static_cast<std::size_t>(Code::unreadable) + 1);
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], to_string(static_cast<Code>(i)));
  EXPECT_EQ(to_string(Code::needs_approval), "needs_approval");
}

}  // namespace
}  // namespace quorva::runtime::http
