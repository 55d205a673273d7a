/*
 * Checks Logger through a string stream, a file descriptor and redirected standard error. It
 * covers the exact output under a fixed clock, the default clock, and whole, ordered lines from
 * eight concurrent threads. It also checks that stdLogger writes to descriptor 2 and returns a
 * single object.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fakes/tempdir.h"

namespace tolvo::base {
namespace {

// 2026-03-04 05:06:07 on the local clock, whatever the zone.
std::chrono::system_clock::time_point fixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 2 is the third month.
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  // -1 lets mktime decide whether daylight saving applies on that day.
  t.tm_isdst = -1;
  // The extra 999 ms checks that the stamp drops fractions of a second rather than rounding up to
  // the next second.
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(999);
}

TEST(Logger, PrefixAndNewline) {
  std::ostringstream out;
  Logger logger(out);
  logger.setClock(fixedTime);
  logger.log("slot {} free ({})", 3, "idle");
  logger.log("ends with newline\n");
  // An empty message still gets a stamp and a newline. A newline inside a message is left as it
  // is, because only the end is checked.
  logger.print("");
  logger.print("two\nlines");
  EXPECT_EQ(out.str(),
            "2026/03/04 05:06:07 slot 3 free (idle)\n"
            "2026/03/04 05:06:07 ends with newline\n"
            "2026/03/04 05:06:07 \n"
            "2026/03/04 05:06:07 two\nlines\n");
}

TEST(Logger, UsesTheRealClockByDefault) {
  std::ostringstream out;
  Logger logger(out);
  // The second may tick during the call, so the stamp may match the time either before or after
  // it.
  const std::time_t before = std::time(nullptr);
  logger.log("x");
  const std::time_t after = std::time(nullptr);
  std::tm local{};
  std::string allowed[2];
  for (int i = 0; i < 2; ++i) {
    std::time_t t = i == 0 ? before : after;
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &local);
    allowed[i] = buf;
  }
  EXPECT_TRUE(out.str() == allowed[0] || out.str() == allowed[1]) << out.str();
}

// Long lines from many threads, to a descriptor and to a stream: every line must come out whole.
TEST(Logger, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8, kLines = 200;
  // Long padding makes each line long, so a split or interleaved write would show up as a broken
  // line.
  const std::string padding(2000, '.');
  testing::TempDir dir;
  const std::string path = dir.str() + "/log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::ostringstream stream;
  Logger toFd(fd), toStream(stream);

  {
    // The jthreads join when this vector leaves the block, which has to happen before the
    // descriptor is closed and the outputs are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          toFd.log("thread {} line {} {}", t, i, padding);
          toStream.log("thread {} line {} {}", t, i, padding);
        }
      });
    }
  }
  ::close(fd);

  for (const std::string& text : {readFile(path).value_or(""), stream.str()}) {
    std::istringstream lines(text);
    // next[t] is the line number expected next from thread t. Threads may interleave with each
    // other, but each thread's own lines must arrive in order.
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      int t = -1, i = -1;
      ASSERT_GT(line.size(), 20u);
      ASSERT_EQ(std::sscanf(line.c_str() + 20, "thread %d line %d", &t, &i), 2)
          << line.substr(0, 80);
      ASSERT_TRUE(t >= 0 && t < kThreads) << t;
      ASSERT_EQ(line.substr(20), fmt::format("thread {} line {} {}", t, i, padding));
      ASSERT_EQ(i, next[t]++);  // each thread's lines whole and in order
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

TEST(Logger, StdLoggerWritesToStandardError) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/stderr";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Descriptor 2 is saved, pointed at the file while the logger writes, then restored, because the
  // logger writes to that descriptor by number.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  stdLogger().log("to {}", "stderr");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_TRUE(readFile(path).value_or("").ends_with(" to stderr\n"));
  // Repeated calls return the same object.
  EXPECT_EQ(&stdLogger(), &stdLogger());
}

}  // namespace
}  // namespace tolvo::base
