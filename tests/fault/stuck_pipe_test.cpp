// A wakeup listener whose session opened the event pipe and then stopped reading: once the pipe
// is full, every pipe write blocks. Each /wakeup must still be answered after about half a second
// of waiting, /pending must keep every event, and a reader that comes back gets them all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"
#include "fault/fault_support.h"

namespace tolvo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;

constexpr int kSenders = 3;
constexpr int kEventsPerSender = 8;

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(StuckEventPipe, AnswersStayPromptAndPendingKeepsEverything) {
  TempDir dir;
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  const std::string fifo = dir.str() + "/events.fifo", log = dir.str() + "/wakeup.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The session: opens the pipe, shrinks it to one page so a few events fill it, and reads nothing.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  TolvoProcess listener({"agent", "wakeup", "--all", "--relay", relay.url(), "--repo", "o/r", "--url", url + "/wakeup",
                         "--port", std::to_string(port), "--slot", "tolvo-slot-9", "--log-file", log,
                         "--event-pipe", fifo});
  ASSERT_TRUE(listener.waitForErr("wakeup listener ready")) << listener.err();

  // Events of about a kilobyte from several senders at once: the pipe holds three or four.
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      base::HttpClient client(30s);
      for (int i = 0; i < kEventsPerSender; ++i) {
        const std::string body = base::toJSON(base::OrderedJson{
            {"event", "issue_comment"}, {"repo", "o/r"}, {"issue", s * 100 + i}, {"user", "alice"},
            {"comment", std::string(1000, static_cast<char>('a' + s)) + std::to_string(i)}});
        const auto start = Clock::now();
        auto r = client.postJSON(url + "/wakeup", body);
        const auto took = since(start);
        std::lock_guard lock(mu);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
        sent.push_back(body);
        waits.push_back(took);
      }
    });
  }
  for (auto& t : senders) t.join();

  // About half a second each; two seconds leaves room for a loaded machine and still tells the
  // bounded wait apart from a write that blocks until the reader comes back.
  ASSERT_EQ(waits.size(), static_cast<size_t>(kSenders * kEventsPerSender));
  for (auto w : waits) EXPECT_LT(w, 2s);
  const std::string err = listener.err();
  // Nearly every write found the pipe full.
  EXPECT_GE(countOf(err, "event pipe write timed out — treating as no reader\n"),
            static_cast<size_t>(kSenders * kEventsPerSender - 6))
      << err;

  // /pending has every event, each as it was sent.
  auto pending = base::HttpClient(30s).get(url + "/pending");
  ASSERT_TRUE(pending);
  auto list = base::parseJSON(pending->body);
  ASSERT_TRUE(list && list->is_array()) << pending->body;
  EXPECT_EQ(list->size(), sent.size());
  for (const auto& body : sent) EXPECT_EQ(countOf(pending->body, body), 1u) << body;
  // And the WAKEUP log has a line for each.
  const std::string wakeups = dir.read("wakeup.log");
  for (const auto& body : sent) EXPECT_EQ(countOf(wakeups, "WAKEUP " + body + "\n"), 1u) << body;

  // The session reads again: every event still comes through the pipe.
  std::string received;
  const auto start = Clock::now();
  while (countOf(received, "\"type\":\"user\"") < sent.size() && since(start) < 30s) {
    char buf[65536];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(countOf(received, "\"type\":\"user\""), sent.size());
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEventsPerSender; ++i) {
      EXPECT_EQ(countOf(received, std::string(1000, static_cast<char>('a' + s)) + std::to_string(i) + "\""), 1u);
    }
  }
  ::close(reader);

  EXPECT_EQ(listener.stop(SIGTERM), 0);
  EXPECT_THAT(listener.err(), EndsWith("shutting down...\nderegistered\n"));
}

}  // namespace
}  // namespace tolvo::testing
