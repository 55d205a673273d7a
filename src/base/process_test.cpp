/*
 * Tests for runProcess and ChildProcess that run real programs and check data passing, environment
 * merging, the working folder, stream wiring, exit and signal texts, the child's signal state,
 * reaping and descriptor leaks. run() and sh() turn a start failure into a test failure and return
 * an empty result. Several tests read /proc, so they depend on Linux.
 */
#include "base/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/tempdir.h"

namespace tolvo::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

ProcessResult run(ProcessOptions options) {
  auto r = runProcess(options);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // An empty result keeps the later assertions failing cleanly instead of crashing on a missing
  // value.
  return r.value_or(ProcessResult{});
}

ProcessResult sh(const std::string& script) { return run({.argv = {"/bin/sh", "-c", script}}); }

// Reads from fd up to and including the next newline.
std::string readLine(int fd) {
  // Reads one byte at a time so it never consumes part of the next reply; at end of file it
  // returns what it has, "" if nothing.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

TEST(RunProcess, StdinDataReachesTheChild) {
  // The length 13 keeps the embedded NUL, which a plain C string would cut off at "two".
  auto r = run({.argv = {"cat"}, .stdinData = std::string("one\ntwo\0three", 13)});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, std::string("one\ntwo\0three", 13));
  EXPECT_EQ(r.err, "");
}

// The child writes megabytes to both outputs before it reads any of its (larger) input: feeding
// and reading one after the other would block forever on a full pipe.
TEST(RunProcess, LargeDataBothWaysDoesNotDeadlock) {
  // 4 MiB of a 23-letter cycle. Since 65536 is not a multiple of 23, a dropped, repeated or
  // reordered 64 KiB chunk changes the content.
  std::string input(4 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 23);
  auto r = run({.argv = {"/bin/sh", "-c",
                         "head -c 2000000 /dev/zero; head -c 3000000 /dev/zero >&2; cat"},
                .stdinData = input});
  EXPECT_TRUE(r.success());
  // 2,000,000 zero bytes, then cat echoing the whole input.
  ASSERT_EQ(r.out.size(), 2000000 + input.size());
  EXPECT_EQ(r.out.substr(0, 2000000), std::string(2000000, '\0'));
  // EXPECT_TRUE avoids printing both multi-megabyte strings on failure.
  EXPECT_TRUE(r.out.substr(2000000) == input);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(RunProcess, ChildThatStopsReadingIsNotAnError) {
  // head exits after 3 bytes, so most of the 1 MiB write fails with EPIPE, which runProcess drops.
  auto r = run({.argv = {"head", "-c", "3"}, .stdinData = std::string(1 << 20, 'x')});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "xxx");
}

TEST(RunProcess, ExtraEnvironmentIsAddedAndOverrides) {
  ::setenv("TOLVO_TEST_KEEP", "kept", 1);
  ::setenv("TOLVO_TEST_OVERRIDE", "parent", 1);
  // The repeated name checks that the last value wins, and "new=value" checks that a value
  // containing '=' stays whole.
  auto r = run({.argv = {"env"},
                .extraEnv = {{"TOLVO_TEST_OVERRIDE", "first"},
                             {"TOLVO_TEST_NEW", "new=value"},
                             {"TOLVO_TEST_OVERRIDE", "child"}}});
  ::unsetenv("TOLVO_TEST_KEEP");
  ::unsetenv("TOLVO_TEST_OVERRIDE");
  std::vector<std::string> ours;
  std::istringstream lines(r.out);
  // Only our own variables are compared; the rest of the environment differs between machines.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("TOLVO_TEST_")) ours.push_back(line);
  }
  EXPECT_THAT(ours, ::testing::UnorderedElementsAre("TOLVO_TEST_KEEP=kept",
                                                    "TOLVO_TEST_OVERRIDE=child",
                                                    "TOLVO_TEST_NEW=new=value"));
}

TEST(RunProcess, RunsInTheGivenFolder) {
  testing::TempDir dir;
  auto r = run({.argv = {"pwd"}, .cwd = dir.str()});
  EXPECT_EQ(r.out, dir.str() + "\n");

  // A missing folder is caught by spawn's stat check, so the message is about chdir and not about
  // the program.
  auto missing = runProcess({.argv = {"pwd"}, .cwd = dir.str() + "/nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir " + dir.str() + "/nope: no such file or directory");
}

TEST(RunProcess, StreamWiring) {
  // Without data, stdin is /dev/null rather than ours.
  EXPECT_EQ(sh("readlink /proc/self/fd/0").out, "/dev/null\n");

  // Passed-through stderr is our own stderr.
  char ours[4096] = {};
  // sizeof - 1 with a zeroed buffer keeps a terminating NUL, which readlink does not write.
  ASSERT_GT(::readlink("/proc/self/fd/2", ours, sizeof ours - 1), 0);
  auto r = run({.argv = {"/bin/sh", "-c", "readlink /proc/self/fd/2"}, .captureStderr = false});
  EXPECT_EQ(r.out, std::string(ours) + "\n");
}

TEST(RunProcess, ExitStatusAndSignalTexts) {
  struct Case {
    std::string script;
    int exitCode;
    int termSignal;
    std::string text;
  };
  // kill on $$ sends the signal to the shell itself, so sh() sees it killed.
  for (const auto& c : std::vector<Case>{
           {"exit 0", 0, 0, "exit status 0"},
           {"exit 3", 3, 0, "exit status 3"},
           {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
           {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
           {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
       }) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.termSignal, c.termSignal);
    EXPECT_EQ(r.success(), c.exitCode == 0);
    EXPECT_EQ(exitError(r).message(), c.text);
  }
}

TEST(RunProcess, ProgramThatCannotStart) {
  // No slash, so it is a $PATH search, and the ENOENT gets the "not found in $PATH" wording.
  auto r = runProcess({.argv = {"tolvo-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exec: \"tolvo-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(r.error().notFound());

  // With a slash the path is used as given, and the error keeps the system's text.
  r = runProcess({.argv = {"/nonexistent/tolvo"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/tolvo: no such file or directory");

  r = runProcess({.argv = {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: no command");
}

// Signals we ignore or block must not reach the child that way: a shell pipeline relies on
// SIGPIPE ending its writers.
TEST(RunProcess, ChildStartsWithDefaultSignals) {
  // SIGUSR2 is ignored and SIGUSR1 blocked in this thread before spawning; both are restored right
  // after.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &before);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto r = sh("grep -E '^Sig(Ign|Blk)' /proc/self/status");

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR2, &before, nullptr);
  // Masks are hex with bit n-1 for signal n. Only the ordinary signals 1..31 count: glibc's
  // posix_spawn leaves its own internal real-time signals ignored in the child.
  std::istringstream lines(r.out);
  std::string name, mask;
  for (const char* expected : {"SigBlk:", "SigIgn:"}) {
    ASSERT_TRUE(lines >> name >> mask);
    EXPECT_EQ(name, expected);
    // 0x7fffffff keeps bits 0 to 30, that is signals 1 to 31.
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7fffffffu, 0u) << name << " " << mask;
  }
}

TEST(ChildProcess, LineConversationWithCat) {
  // Default ChildPipes: stdin and stdout are pipes and stderr is inherited.
  auto child = ChildProcess::spawn({.argv = {"cat"}}, {});
  ASSERT_TRUE(child) << child.error().message();
  auto& c = **child;
  EXPECT_EQ(c.stderrFd(), -1);  // inherited by default
  for (std::string line : {"{\"n\":1}\n", "{\"n\":2}\n", "last\n"}) {
    // Each line is read back before the next is written, the way a request and reply protocol
    // would be used.
    ASSERT_TRUE(c.writeAll(line));
    EXPECT_EQ(readLine(c.stdoutFd()), line);
  }
  c.closeStdin();
  // closeStdin lets cat finish, and cat's exit closes the output pipe.
  EXPECT_EQ(readLine(c.stdoutFd()), "");  // end of output once cat saw end of input
  auto done = c.waitFor(seconds(60));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success());
}

TEST(ChildProcess, KillLeavesNoZombie) {
  auto child = ChildProcess::spawn({.argv = {"sleep", "100"}},
                                   {.in = Stdio::null, .out = Stdio::null, .err = Stdio::null});
  ASSERT_TRUE(child) << child.error().message();
  auto& c = **child;
  // Returns nullopt while sleep is still running after 20 ms.
  EXPECT_FALSE(c.waitFor(milliseconds(20)));
  c.kill();
  auto r = c.wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->termSignal, SIGKILL);
  EXPECT_EQ(exitError(*r).message(), "signal: killed");
  // ECHILD here shows that wait() really reaped the pid.
  EXPECT_EQ(::waitpid(c.pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  c.kill();  // after the reap this must not signal a stranger that got the pid
  // A later wait() returns the stored result instead of waiting again.
  EXPECT_EQ(c.wait()->termSignal, SIGKILL);
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  int pid;
  {
    auto child = ChildProcess::spawn({.argv = {"sleep", "100"}}, {.in = Stdio::pipe});
    ASSERT_TRUE(child) << child.error().message();
    // The child is still running when the destructor kills and reaps it at the end of the block.
    pid = (*child)->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, WritingToAChildThatExitedIsAnError) {
  auto child = ChildProcess::spawn({.argv = {"true"}}, {.out = Stdio::null});
  ASSERT_TRUE(child) << child.error().message();
  // After the reap nothing holds the read end of the pipe, so the write gets EPIPE; SIGPIPE is
  // already ignored, so the test survives.
  ASSERT_TRUE((*child)->wait());
  auto s = (*child)->writeAll("hello\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), EPIPE);
  EXPECT_EQ(s.error().message(), "write to child: broken pipe");
}

TEST(ChildProcess, OurPipesDoNotLeakIntoOtherChildren) {
  // All three of the first child's streams are pipes, so we hold three descriptors that a second
  // child could inherit.
  auto first = ChildProcess::spawn({.argv = {"cat"}}, {.err = Stdio::pipe});
  ASSERT_TRUE(first) << first.error().message();
  std::string fds;
  for (int fd : {(*first)->stdinFd(), (*first)->stdoutFd(), (*first)->stderrFd()}) {
    fds += " " + std::to_string(fd);
  }
  // $$ is the shell's own pid, so /proc/$$/fd lists the shell's descriptors. The trailing true
  // keeps the exit status 0 when the last check fails.
  auto r = sh("for f in" + fds + "; do [ -e /proc/$$/fd/$f ] && echo $f; done; true");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tolvo::base
