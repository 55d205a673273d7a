#include "agent/slot_username.h"

#include <gtest/gtest.h>

namespace tolvo::agent {
namespace {

TEST(SlotUsername, DerivesTheAccountName) {
  struct Case {
    const char* agent;
    const char* op;
    const char* slot;
    const char* want;
  };
  const Case cases[] = {
      {"claude", "ops", "tolvo-slot-3", "claude-ops-3"},
      {"claude", "ops", "kube-slot-12", "claude-ops-12"},
      {"qwen", "ops", "tolvo-slot-5", "qwen-ops-5"},
      {"claude", "ops", "my-slot", "claude-ops-my-slot"},
      {"claude", "ops", "tolvo-slot-007", "claude-ops-007"},   // digits kept as written
      {"claude", "ops", "a-1-23", "claude-ops-23"},            // only the trailing run counts
      {"claude", "ops", "slot-1a", "claude-ops-slot-1a"},      // digits must end the name
      {"claude", "ops", "slot7", "claude-ops-slot7"},          // and follow a hyphen
      {"claude", "ops", "slot-", "claude-ops-slot-"},          // a hyphen alone is no number
      {"claude", "ops", "-5", "claude-ops-5"},
      {"claude", "ops", "slot-\xd9\xa3", "claude-ops-slot-\xd9\xa3"},  // ASCII digits only
      {"Claude", "Ops", "X-1", "Claude-Ops-1"},                 // nothing lower-cased
      {"claude", "", "tolvo-slot-3", "tolvo-slot-3-bot"},       // the older scheme
      {"qwen", "", "my-slot", "my-slot-bot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slotUsername(c.agent, c.op, c.slot), c.want) << c.agent << " " << c.op << " " << c.slot;
  }
}

TEST(SlotUsername, NumberSuffix) {
  EXPECT_EQ(slotNumberSuffix("tolvo-slot-12"), "12");
  EXPECT_EQ(slotNumberSuffix("x--7"), "7");
  EXPECT_EQ(slotNumberSuffix(""), std::nullopt);
  EXPECT_EQ(slotNumberSuffix("12"), std::nullopt);
  EXPECT_EQ(slotNumberSuffix("tolvo-slot-3\n"), std::nullopt);
}

}  // namespace
}  // namespace tolvo::agent
