/*
 * Tests the pending queue on a hand-moved clock and checks renderPending output byte for byte. The
 * queue tests cover order before any drain, the window after each drain on both sides of its edge,
 * and bodies kept across long gaps. The render test feeds one body of each kind and parses the
 * result back to show that the strings and base64 carry the original bytes.
 */
#include "agent/pending.h"

#include <openssl/evp.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/json.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;

// A queue on a clock the test moves by hand.
struct ManualQueue {
  // The clock lambda captures this, so adding to `now` moves the queue's clock; the start value is
  // just a fixed point the tests add durations to.
  pendingQueue::TimePoint now{std::chrono::hours(1000)};
  pendingQueue queue{kPendingTTL, [this] { return now; }};
};

TEST(PendingQueue, NeverDrainedKeepsEverythingInOrder) {
  ManualQueue q;
  q.queue.Enqueue("a");
  // No drain has happened yet, so the three hours have no effect and all three bodies are kept.
  q.now += 3h;
  q.queue.Enqueue("b");
  q.queue.Enqueue("c");
  EXPECT_EQ(q.queue.Drain(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(q.queue.Drain().empty()) << "a second drain in a row returns nothing";
}

TEST(PendingQueue, WindowAfterDrain) {
  struct Case {
    std::chrono::nanoseconds after;
    bool kept;
  };
  // Enqueue drops when elapsed time is <= the 10-minute TTL, so exactly 10min is still dropped and
  // 10min + 1ns is the first offset that is kept.
  for (auto [after, kept] : {Case{0ns, false}, Case{5min, false}, Case{10min, false},
                             Case{10min + 1ns, true}, Case{11min, true}}) {
    ManualQueue q;
    // Drain sets lastDrain_ even when it returns nothing, which is why this empty drain opens the
    // window.
    EXPECT_TRUE(q.queue.Drain().empty());  // an empty drain still starts the window
    q.now += after;
    q.queue.Enqueue("e");
    EXPECT_EQ(q.queue.Drain().size(), kept ? 1u : 0u) << "offered " << after.count() << "ns after";
  }
}

TEST(PendingQueue, KeptEventsNeverExpireAndEachDrainRestartsTheWindow) {
  ManualQueue q;
  q.queue.Drain();
  q.now += 11min;
  q.queue.Enqueue("kept");
  q.now += 48h;  // however old, held until the next drain
  q.queue.Enqueue("also kept");
  EXPECT_EQ(q.queue.Drain(), (std::vector<std::string>{"kept", "also kept"}));
  // The drain just above restarted the window: 9 minutes later is inside it, and 2 more minutes
  // (11 in all) is past it.
  q.now += 9min;
  q.queue.Enqueue("dropped: a session drained 9 minutes ago");
  q.now += 2min;
  q.queue.Enqueue("kept again");
  EXPECT_EQ(q.queue.Drain(), (std::vector<std::string>{"kept again"}));
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes. For example, "eyJjIjoi/yJ9AA==" (16 chars)
  // decodes to 12, minus two '=' gives the 10-byte body.
  out.resize(static_cast<size_t>(n) - std::count(text.begin(), text.end(), '='));
  return out;
}

TEST(RenderPending, EmbedsJSONAndKeepsEveryOtherBodyWhole) {
  EXPECT_EQ(renderPending({}), "[]");

  const std::vector<std::string> bodies = {
      // JSON: blanks go, token texts (2.50, a huge integer), key order and duplicates stay.
      "{ \"b\" : [1, 2.50,\n 123456789012345678901234567890], \"a\":{\"s\":\"x  y \\\" z\\n\"}, \"a\":1 }\n",
      "",                              // empty
      "not json\n\"quoted\" \\ \x01",  // text
      "{\"event\":",                   // cut short
      std::string("{\"c\":\"\xff\"}\x00", 10),  // not UTF-8 (and a NUL)
  };
  const std::string out = renderPending(bodies);
  EXPECT_EQ(out,
            "[{\"b\":[1,2.50,123456789012345678901234567890],\"a\":{\"s\":\"x  y \\\" z\\n\"},\"a\":1},"
            "\"\","
            "\"not json\\n\\\"quoted\\\" \\\\ \\u0001\","
            "\"{\\\"event\\\":\","
            "{\"body_base64\":\"eyJjIjoi/yJ9AA==\"}]");

  // What a session reads back is the bodies themselves.
  auto parsed = base::parseJSON(out);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), bodies.size());
  // Element 0 is not compared because compacting changed its text; elements 1 to 3 are JSON
  // strings that must equal the bodies exactly.
  EXPECT_EQ((*parsed)[1].get<std::string>(), bodies[1]);
  EXPECT_EQ((*parsed)[2].get<std::string>(), bodies[2]);
  EXPECT_EQ((*parsed)[3].get<std::string>(), bodies[3]);
  EXPECT_EQ(unbase64((*parsed)[4]["body_base64"].get<std::string>()), bodies[4]);
}

}  // namespace
}  // namespace tolvo::agent
