/*
 * Tests the state file format. The first test pins the exact text that encode writes for slots,
 * for an empty queue and for a one-item queue, then parses that text back and compares the values.
 * The second test lists inputs that parse must accept and inputs it must reject.
 */
#include "dispatcher/state.h"

#include <gtest/gtest.h>

namespace tolvo::dispatcher {
namespace {

TEST(DispatchStateFile, WritesSlotsByNameAndNullForAnEmptyQueue) {
  dispatcherState state;
  // The slots are inserted out of name order, so the expected text shows that they are written
  // sorted by name. Each zero member that toJSON leaves out is present in one slot and left out of
  // the other.
  state.Slots["tolvo-slot-2"] = {"free", 0, "", base::Time{}, 41};
  // The fraction is exactly half a second and the offset is 3600 seconds. The expected text
  // therefore shows the trailing zeros of the fraction dropped (.5) and the +01:00 zone kept.
  state.Slots["tolvo-slot-1"] = {"busy", 12, "owner/name", base::Time{1772597167, 500'000'000, 3600}, 0};
  EXPECT_EQ(state.encode(),
            "{\n"
            "  \"slots\": {\n"
            "    \"tolvo-slot-1\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 12,\n"
            "      \"assigned_repo\": \"owner/name\",\n"
            "      \"assigned_at\": \"2026-03-04T05:06:07.5+01:00\"\n"
            "    },\n"
            "    \"tolvo-slot-2\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"opened_pr\": 41\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");

  // The intent holds < and >, which the expected text shows written as they are, with no HTML
  // escaping.
  state.Queue.push_back({agent::wakeupEvent{"issue_comment", "owner/name", 7}, "fix <it>"});
  const std::string text = state.encode();
  EXPECT_TRUE(text.ends_with("  \"queue\": [\n"
                             "    {\n"
                             "      \"evt\": {\n"
                             "        \"event\": \"issue_comment\",\n"
                             "        \"repo\": \"owner/name\",\n"
                             "        \"issue\": 7\n"
                             "      },\n"
                             "      \"intent\": \"fix <it>\"\n"
                             "    }\n"
                             "  ]\n"
                             "}"))
      << text;

  auto back = dispatcherState::parse(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Queue, state.Queue);
  // The offset is checked apart from the instant, so the zone written by encode must come back as
  // 3600 seconds.
  EXPECT_EQ(back->Slots.at("tolvo-slot-1").AssignedAt, state.Slots["tolvo-slot-1"].AssignedAt);
  EXPECT_EQ(back->Slots.at("tolvo-slot-1").AssignedAt.offsetSeconds, 3600);
  EXPECT_EQ(back->Slots.at("tolvo-slot-2").OpenedPR, 41);
  EXPECT_TRUE(back->Slots.at("tolvo-slot-2").AssignedAt.isZero());
}

TEST(DispatchStateFile, ReadsEmptyQueuesAndRejectsDamage) {
  for (const char* empty : {R"({"slots":{},"queue":null})", R"({"slots":{},"queue":[]})",
                            R"({"slots":{}})", "{}", "null"}) {
    auto s = dispatcherState::parse(empty);
    ASSERT_TRUE(s) << empty;
    EXPECT_TRUE(s->Queue.empty()) << empty;
  }
  // Slot a has no assigned_at and must read as the zero time; slot b is null and must read as a
  // default slot with an empty status.
  auto noTime = dispatcherState::parse(R"({"slots":{"a":{"status":"busy"}, "b":null}})");
  ASSERT_TRUE(noTime);
  EXPECT_TRUE(noTime->Slots.at("a").AssignedAt.isZero());
  EXPECT_EQ(noTime->Slots.at("b").Status, "");

  // Rejected in order: empty text, unclosed text, slots or queue of the wrong JSON type, an
  // unparsable time, an empty-string time, a number given as a string, a bad queue item, and
  // content after a complete document.
  for (const char* bad : {"", "{", R"({"slots":[]})", R"({"queue":{}})",
                          R"({"slots":{"a":{"assigned_at":"yesterday"}}})",
                          R"({"slots":{"a":{"assigned_at":""}}})",
                          R"({"slots":{"a":{"assigned_issue":"12"}}})",
                          R"({"queue":[{"evt":{"issue":"x"}}]})", "{\"slots\":{}}\n{}"}) {
    EXPECT_FALSE(dispatcherState::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvo::dispatcher
