/*
 * Table-driven tests for the two ways a request is recognised: parseClaudeCommand reads issue
 * comment text, and matrixRequest reads a Matrix message body and builds an event whose exact JSON
 * serialisation is also checked.
 */
#include <gtest/gtest.h>

#include "dispatcher/dispatcher.h"

namespace tolvo::dispatcher {
namespace {

// The cases show that "/claude" matches in any case and anywhere in the text, and the first
// occurrence wins. The intent is the rest of that line without "\r". A bare stop or cancel sets
// stop with no intent, even after blank lines or glued on as "/claudestop", while "stop now" does
// not.
TEST(DispatchCommand, FindsTheCommandAndReadsItsLine) {
  struct Case {
    std::string text;
    bool found;
    bool stop;
    std::string intent;
  };
  const Case cases[] = {
      {"/CLAUDE Fix the login page", true, false, "Fix the login page"},
      {"please /claude look at this\nand also that", true, false, "look at this"},
      {"/claude fix it\r\nmore", true, false, "fix it"},
      {"/claude", true, false, ""},
      {"/claude   \n\n  ", true, false, ""},
      {"/claude stop", true, true, ""},
      {"/Claude CANCEL", true, true, ""},
      {"/claude\n  Stop  \nthanks", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claudestop", true, true, ""},
      {"first /claude a\nthen /claude stop", true, false, "a"},
      {"no command here", false, false, ""},
      {"/clau de", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    const ClaudeCommand cmd = parseClaudeCommand(c.text);
    EXPECT_EQ(cmd.found, c.found) << c.text;
    EXPECT_EQ(cmd.stop, c.stop) << c.text;
    EXPECT_EQ(cmd.intent, c.intent) << c.text;
  }
}

// Unlike comments, the prefix must open the body after optional whitespace. The whole remaining
// text, line breaks included, becomes the intent, and "stop" is not special.
TEST(DispatchCommand, MatrixMessagesNeedThePrefixAtTheStart) {
  struct Case {
    std::string body;
    std::optional<std::string> intent;
  };
  const Case cases[] = {
      {"   !Claude   fix the build", "fix the build"},
      {"!claude", "(no specific instructions)"},
      {"!CLAUDE  \n ", "(no specific instructions)"},
      {"!claude stop", "stop"},
      {"!claude first line\nsecond line", "first line\nsecond line"},
      {"hey !claude do it", std::nullopt},
      {"!clau", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto event = matrixRequest("!room:example.org", "@bob:example.org", c.body);
    ASSERT_EQ(event.has_value(), c.intent.has_value()) << c.body;
    if (!event) continue;
    EXPECT_EQ(event->Comment, *c.intent);
    // Compares the serialised string, so key order and the empty repo field are part of what is
    // checked.
    EXPECT_EQ(base::toJSON(event->toJSON()),
              R"({"event":"matrix_message","repo":"","title":"Matrix message from @bob:example.org",)"
              R"("user":"@bob:example.org","comment":)" +
                  base::toJSON(base::Json(*c.intent)) +
                  R"(,"matrix_room_id":"!room:example.org","matrix_source":true})");
  }
}

}  // namespace
}  // namespace tolvo::dispatcher
