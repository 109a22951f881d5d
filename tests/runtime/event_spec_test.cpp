/*
 * Checks how an EventSpec turns its text into data: a space-separated member list becomes names
 * with an optional flag, payload forms joined with | are listed by name, and the spec converts to
 * and compares as its event name.
 */
#include "runtime/event_spec.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorva::runtime {
namespace {

TEST(EventSpec, ReadsMembersInOrderWithTheirOptionality) {
  struct Case {
    EventSpec spec;
    std::vector<EventMember> members;
  };
  // A trailing ? marks a member optional and is cut from its name: "name? model_id" gives name
  // with true, then model_id with false. Without a member text the list is empty.
  const Case cases[] = {
      {{"confirm:quit", Payload::null}, {}},
      {{"engine_install:done", Payload::object}, {}},
      {{"peer_rtt:tick", Payload::object, "rtt_ms"}, {{"rtt_ms", false}}},
      {{"model_install:progress", Payload::object, "id downloaded total stage? bytes_per_second?"},
       {{"id", false}, {"downloaded", false}, {"total", false}, {"stage", true}, {"bytes_per_second", true}}},
      {{"mmproj_install:started", Payload::object, "name? model_id"}, {{"name", true}, {"model_id", false}}},
      {{"model_list_changed", Payload::array, "id repo?"}, {{"id", false}, {"repo", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.members(), c.members) << c.spec.name();
}

TEST(EventSpec, NamesItsFormsInAFixedOrder) {
  EXPECT_EQ(payload_forms(Payload::null), std::vector<std::string_view>{"null"});
  // The operands put string first, yet object comes out first: the order does not follow the
  // caller.
  EXPECT_EQ(payload_forms(Payload::string | Payload::object), (std::vector<std::string_view>{"object", "string"}));
  EXPECT_EQ(payload_forms(Payload::null | Payload::boolean | Payload::string | Payload::array | Payload::object),
            (std::vector<std::string_view>{"object", "array", "string", "boolean", "null"}));
}

TEST(EventSpec, StandsForItsNameWhereANameIsWanted) {
  static constexpr EventSpec kSpec{"settings:active-model-changed", Payload::object, "id"};
  const std::string_view name = kSpec;
  EXPECT_EQ(name, "settings:active-model-changed");
  EXPECT_TRUE(std::string("settings:active-model-changed") == kSpec);
  EXPECT_FALSE(std::string("settings:active-model") == kSpec);
}

}  // namespace
}  // namespace quorva::runtime
