/*
 * Tests pin the exact JSON text of the wakeup record, the queued work item and the three
 * dispatcher messages. They cover field order and omissions on writing, lenient reading, the
 * queuedWork round trip, and the sorted, compact output of dispatchMessage, stopMessage and
 * broadcastMessage. Expected strings are compared byte for byte, so any change to key order,
 * escaping or number formatting fails here.
 */
#include "agent/event.h"

#include <gtest/gtest.h>

namespace tolvo::agent {
namespace {

TEST(WakeupEvent, WritesFieldsInOrderLeavingOutEmptyOnes) {
  // A default event still writes event and repo as empty strings, while issue 0 and the empty text
  // fields are left out.
  EXPECT_EQ(base::toJSON(wakeupEvent{}.toJSON()), R"({"event":"","repo":""})");
  // Aggregate initialization follows field order: Event, Repo, Issue, Title, User, Comment,
  // Branch, Status, MatrixRoomID, MatrixSource. The "<it>" comes out unescaped, so this writer
  // does no HTML escaping.
  wakeupEvent full{"issue_comment", "o/r", 12, "T", "alice", "/claude fix <it>", "main", "ok", "!r:s", true};
  EXPECT_EQ(base::toJSON(full.toJSON()),
            R"({"event":"issue_comment","repo":"o/r","issue":12,"title":"T","user":"alice",)"
            R"("comment":"/claude fix <it>","branch":"main","status":"ok","matrix_room_id":"!r:s",)"
            R"("matrix_source":true})");
  // The parsed text must compare equal through the defaulted operator==, which checks every field.
  auto back = wakeupEvent::parse(base::toJSON(full.toJSON()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(WakeupEvent, ReadingIsLenientAboutAbsentAndUnknownKeys) {
  // workflow and run_url are not fields and are dropped; a false matrix_source is omitted on
  // writing, so only event and repo come back.
  auto e = wakeupEvent::parse(R"({"event":"action_run","workflow":"ci.yml","run_url":"u","matrix_source":false})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Issue, 0);
  EXPECT_EQ(base::toJSON(e->toJSON()), R"({"event":"action_run","repo":""})");

  // null is read as absent rather than as a wrong type, so event stays empty and issue 0.
  auto withNulls = wakeupEvent::parse(R"({"event":null,"issue":null,"repo":"o/r"})");
  ASSERT_TRUE(withNulls);
  EXPECT_EQ(withNulls->Repo, "o/r");

  // A wrong type fails, a non-integral issue included, as do non-objects, broken or empty text and
  // bytes after the object.
  for (const char* bad : {R"({"issue":"12"})", R"({"issue":1.5})", R"({"repo":7})",
                          R"({"matrix_source":"yes"})", "[1]", "\"x\"", "{", "", "{\"a\":1}x"}) {
    EXPECT_FALSE(wakeupEvent::parse(bad)) << bad;
  }
}

TEST(QueuedWork, RoundTrip) {
  // Only Event, Repo and Issue are set; the rest stay empty and are left out of the nested evt
  // object.
  queuedWork w{wakeupEvent{"issue_comment", "o/r", 5}, "fix it"};
  const std::string text = base::toJSON(w.toJSON());
  EXPECT_EQ(text, R"({"evt":{"event":"issue_comment","repo":"o/r","issue":5},"intent":"fix it"})");
  // Reads back through fromJSON on an already parsed value, so the nested evt goes through the
  // same reader as parse.
  auto back = queuedWork::fromJSON(*base::parseJSON(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
}

TEST(DispatchMessage, SlotAndMatrixKeys) {
  const wakeupEvent issue{"issue_comment", "o/r", 7, "Title", "bob"};
  struct Case {
    const char* name;
    wakeupEvent request;
    dispatchSlot slot;
    std::string botToken;
    std::string expected;
  };
  wakeupEvent matrix;
  matrix.Event = "matrix_message";
  matrix.Title = "Matrix message from @a:s";
  matrix.User = "@a:s";
  matrix.Comment = "hello";
  matrix.MatrixRoomID = "!room:s";
  matrix.MatrixSource = true;
  // Keys always come out sorted, and issue and repo are written even as 0 and "". In the matrix
  // cases the request's own room wins over the slot default, and in the second case the bot token
  // is dropped because no room is written.
  const Case cases[] = {
      {"issue to a slot with a default room and a bot token", issue, {"tok", "!def:s"}, "bot",
       R"({"dispatcher_url":"http://d:1","event":"dispatch","forgejo_token":"tok","intent":"do it",)"
       R"("issue":7,"matrix_bot_token":"bot","matrix_room_id":"!def:s","repo":"o/r","title":"Title","user":"bob"})"},
      {"issue to a slot without a room: no Matrix keys", issue, {"", ""}, "bot",
       R"({"dispatcher_url":"http://d:1","event":"dispatch","intent":"do it","issue":7,"repo":"o/r",)"
       R"("title":"Title","user":"bob"})"},
      {"matrix request uses its own room, never the default", matrix, {"", "!def:s"}, "bot",
       R"({"dispatcher_url":"http://d:1","event":"dispatch","intent":"do it","issue":0,)"
       R"("matrix_bot_token":"bot","matrix_room_id":"!room:s","matrix_source":true,"repo":"",)"
       R"("title":"Matrix message from @a:s","user":"@a:s"})"},
      {"matrix request without a bot token", matrix, {}, "",
       R"({"dispatcher_url":"http://d:1","event":"dispatch","intent":"do it","issue":0,)"
       R"("matrix_room_id":"!room:s","matrix_source":true,"repo":"","title":"Matrix message from @a:s","user":"@a:s"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatchMessage("http://d:1", "do it", c.request, c.slot, c.botToken), c.expected) << c.name;
}

TEST(StopAndBroadcastMessages, ExactJSON) {
  EXPECT_EQ(stopMessage("owner/name", 12), R"({"event":"stop","issue":12,"repo":"owner/name"})");
  // Issue 0 and an empty repo are still written, unlike in wakeupEvent::toJSON.
  EXPECT_EQ(stopMessage("", 0), R"({"event":"stop","issue":0,"repo":""})");

  struct Case {
    const char* body;
    const char* sent;
  };
  // Keys are re-sorted and numbers rewritten (2.50 to 2.5, 1.0 to 1, 1e21 to 1e+21). An existing
  // event is kept even when it is not a string, and "<&>" is not escaped.
  const Case cases[] = {
      {R"({"message":"hi"})", R"({"event":"broadcast","message":"hi"})"},
      {R"({"message":"x","event":"restart"})", R"({"event":"restart","message":"x"})"},
      {R"({"event":5})", R"({"event":5})"},
      {R"({"n":12,"f":2.50,"big":1e21,"nested":{"z":1,"a":[1.0,"<&>"]}})",
       R"({"big":1e+21,"event":"broadcast","f":2.5,"n":12,"nested":{"a":[1,"<&>"],"z":1}})"},
      {"{}", R"({"event":"broadcast"})"},
  };
  for (const auto& c : cases) {
    auto got = broadcastMessage(c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(*got, c.sent) << c.body;
  }
  // Any body that is not one JSON object is refused, null and arrays included.
  for (const char* bad : {"null", "[]", "\"s\"", "{", ""}) EXPECT_FALSE(broadcastMessage(bad)) << bad;
}

}  // namespace
}  // namespace tolvo::agent
