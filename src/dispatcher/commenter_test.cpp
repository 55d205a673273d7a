/*
 * Tests HTTPCommenter against a recording fake Forgejo server, then runs a DispatcherHarness to
 * check which account's token each dispatcher comment carries. Paths the fake was not told to
 * answer get a 404, and its recorded requests list every comment attempt in order.
 */
#include "dispatcher/commenter.h"

#include <gtest/gtest.h>

#include "fakes/dispatcher_harness.h"
#include "fakes/recording_server.h"

namespace tolvo::dispatcher {
namespace {

using testing::busySlot;
using testing::DispatcherHarness;
using testing::issueComment;
using testing::RecordingServer;
using testing::stateJSON;

constexpr const char* kCommentsPath = "/api/v1/repos/owner/name/issues/5/comments";

TEST(DispatchCommenter, PostsTheCommentWithTheToken) {
  RecordingServer forgejo;
  forgejo.answer(kCommentsPath, {201, R"({"id":1})", "application/json"});
  HTTPCommenter commenter(forgejo.url(), "tok", std::make_shared<base::HttpClient>(std::chrono::seconds(10)));
  // The body mixes markdown, quotes, angle brackets and a dash; the expected JSON shows only the
  // quotes escaped.
  ASSERT_TRUE(commenter.PostComment("owner/name", 5, "Picked up by **x** — \"quoted\" <b>"));
  const auto req = forgejo.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kCommentsPath);
  EXPECT_EQ(req.header("Authorization"), "token tok");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"body":"Picked up by **x** — \"quoted\" <b>"})");

  // Replaces the answer for the same path; the leading spaces and trailing newline are trimmed out
  // of the error message.
  forgejo.answer(kCommentsPath, {403, "  token lacks scope\n"});
  Status s = commenter.PostComment("owner/name", 5, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Forgejo returned HTTP 403: token lacks scope");

  // Nothing answers at the dead slot URL, so the failure comes from the client, and its message
  // begins with the method and quoted URL.
  HTTPCommenter nowhere(testing::kDeadSlotURL, "tok", std::make_shared<base::HttpClient>());
  Status down = nowhere.PostComment("owner/name", 5, "x");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("Post \"http://127.0.0.1:1/api/v1/repos/owner/name/issues/5/comments\": "));
}

// Slots with a token of their own answer under their own account; everything no slot owns goes
// out under the dispatcher's token.
TEST(DispatchCommenter, SlotsWithATokenCommentUnderTheirOwnAccount) {
  RecordingServer forgejo;
  for (const char* path : {"/api/v1/repos/owner/name/issues/1/comments", "/api/v1/repos/owner/name/issues/2/comments",
                           "/api/v1/repos/owner/name/issues/3/comments"}) {
    forgejo.answer(path, {201, "{}"});
  }
  auto client = std::make_shared<base::HttpClient>(std::chrono::seconds(10));
  DispatcherHarness h;
  // Only tolvo-slot-1 has a token of its own; tolvo-slot-2 falls back to the dispatcher's
  // default-token.
  h.addSlot("tolvo-slot-1", "slot-token");
  h.addSlot("tolvo-slot-2");
  auto& d = h.start({.commenter = std::make_shared<HTTPCommenter>(forgejo.url(), "default-token", client)});
  // Issue 9 is preloaded as busy on tolvo-slot-2, leaving tolvo-slot-1 the only free slot.
  h.preload(stateJSON({{"tolvo-slot-2", busySlot(9)}}));

  d.dispatchIssue("one", issueComment(1, "/claude one"));  // the only free slot: tolvo-slot-1
  d.dispatchIssue("two", issueComment(2, "/claude two"));  // queued
  d.dispatchIssue("three", issueComment(9, "/claude three"));  // follow-up by tolvo-slot-2
  // Freeing the slot on issue 9 starts a background drain that hands the queued issue 2 to
  // tolvo-slot-2. Its pickup ack goes out under default-token because that slot has no token of
  // its own.
  d.stopSlotForIssue("owner/name", 9);
  d.waitForBackground();  // tolvo-slot-2's drain picks up issue 2
  // No slot is working on issue 3, and the recorded request for it carries the default token.
  d.handleEvent(issueComment(3, "/claude stop"));

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : forgejo.requests()) seen.emplace_back(r.path, r.header("Authorization"));
  // The follow-up on issue 9 has no route in the fake: its answer is a 404, which is logged.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"/api/v1/repos/owner/name/issues/1/comments", "token slot-token"},
                      {"/api/v1/repos/owner/name/issues/2/comments", "token default-token"},
                      {"/api/v1/repos/owner/name/issues/2/comments", "token default-token"},
                      {"/api/v1/repos/owner/name/issues/3/comments", "token default-token"},
                  }));
  EXPECT_TRUE(h.log.contains("dispatcher: post follow-up ack comment failed: Forgejo returned HTTP 404: 404 page not found"));
}

}  // namespace
}  // namespace tolvo::dispatcher
