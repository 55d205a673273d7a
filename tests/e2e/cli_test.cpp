// The command tree as a user meets it: exit statuses, exact error reports, help and completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/tolvo_runner.h"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every spelling prints root help on stdout with exit 0. Each name is searched as "\n  name " with
// its trailing space, so "matrix" does not match "matrix-read". Each position must lie after the
// previous one, which proves the listing is sorted.
TEST(Cli, RootHelpListsEveryTopLevelCommandSorted) {
  for (auto args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    auto r = runTolvo(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("KOBU tolvo monorepo toolkit\n\nUsage:\n  tolvo [command]\n"));
    const char* names[] = {"agent",  "artifact", "ci",          "codesearch",   "comment",
                           "completion", "dispatcher", "forgejo", "help", "issue", "keycloak",
                           "logs", "matrix", "matrix-read", "matrix-rooms", "matrix-send", "pr",
                           "search", "secret", "webapp"};
    size_t last = 0;
    for (const char* n : names) {
      size_t at = r.out.find(std::string("\n  ") + n + " ");
      ASSERT_NE(at, std::string::npos) << n;
      EXPECT_GT(at, last) << n << " is out of order";
      last = at;
    }
  }
}

// Each failure is reported as "Error: <text>", the usage text, then the bare text, status 1.
TEST(Cli, ArgumentRulesAndRequiredFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usageLine;
  };
  // Covers argument counts, unknown subcommands of a leaf command, required flags, unparsable int
  // and bool values and unknown flags.
  const Case cases[] = {
      {{"agent", "opened-pr"}, "accepts 1 arg(s), received 0", "tolvo agent opened-pr <pr> [flags]"},
      {{"comment", "a/b", "1", "2"}, "accepts between 1 and 2 arg(s), received 3",
       "tolvo comment [repo] <issue> [flags]"},
      {{"issue", "create", "a", "b"}, "accepts between 0 and 1 arg(s), received 2",
       "tolvo issue create [owner/repo] [flags]"},
      {{"matrix-rooms", "x"}, "unknown command \"x\" for \"tolvo matrix-rooms\"",
       "tolvo matrix-rooms [flags]"},
      {{"secret", "generate", "experimental-a/b"}, "required flag(s) \"key\" not set",
       "tolvo secret generate <namespace>/<name> [flags]"},
      {{"pr", "create", "--repo", "a/b"}, "required flag(s) \"title\" not set",
       "tolvo pr create [flags]"},
      {{"logs", "--limit", "ten"},
       "invalid argument \"ten\" for \"--limit\" flag: strconv.ParseInt: parsing \"ten\": invalid syntax",
       "tolvo logs [flags]"},
      {{"logs", "--nope"}, "unknown flag: --nope", "tolvo logs [flags]"},
      {{"issue", "list", "--json=perhaps"},
       "invalid argument \"perhaps\" for \"--json\" flag: strconv.ParseBool: parsing \"perhaps\": invalid syntax",
       "tolvo issue list [flags]"},
  };
  for (const auto& c : cases) {
    auto r = runTolvo(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // The report starts with "Error: " and the message, then the usage block of the failing
    // command.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message + "\nUsage:\n  " + c.usageLine + "\n"));
    // A blank line separates the help text from the bare message repeated at the end.
    EXPECT_THAT(r.err, EndsWith("\n\n" + c.message + "\n"));
  }
}

// Unlike most commands, ci status prints its error twice but never the usage text, even for
// argument and flag errors.
TEST(Cli, CiStatusFailsWithoutUsage) {
  auto r = runTolvo({"ci", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: accepts 1 arg(s), received 0\naccepts 1 arg(s), received 0\n");

  r = runTolvo({"ci", "status", "7", "--interval", "soon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: invalid argument \"soon\" for \"--interval\" flag: time: invalid duration "
            "\"soon\"\ninvalid argument \"soon\" for \"--interval\" flag: time: invalid duration "
            "\"soon\"\n");
}

// "isue" is close enough to "issue" for a suggestion; "frobnicate" gets none, so the usage text
// follows the first line directly.
TEST(Cli, UnknownCommandsSuggestSimilarNames) {
  auto r = runTolvo({"isue"});
  EXPECT_EQ(r.status, 1);
  const std::string msg = "unknown command \"isue\" for \"tolvo\"\n\nDid you mean this?\n\tissue\n";
  EXPECT_THAT(r.err, StartsWith("Error: " + msg + "\nUsage:\n  tolvo [command]\n"));
  EXPECT_THAT(r.err, EndsWith("\n" + msg + "\n"));

  r = runTolvo({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"frobnicate\" for \"tolvo\"\nUsage:"));

  // Suggestions also come from a subcommand's own children.
  r = runTolvo({"agent", "wakeupp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown command \"wakeupp\" for \"tolvo agent\"\n\nDid you mean this?\n\twakeup\n"));
}

TEST(Cli, AliasesAndInheritedFlagsInEveryPosition) {
  // The "ls" alias and the help command both reach the help of issue list.
  for (auto args : {std::vector<std::string>{"issue", "ls", "--help"},
                    {"help", "issue", "ls"}}) {
    auto r = runTolvo(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  tolvo issue list [flags]\n\nAliases:\n  list, ls\n"));
  }
  // Inherited flags may come before or after the subcommand, with or without "=", and help still
  // lists them under Global Flags.
  for (auto args : {std::vector<std::string>{"pr", "--repo", "a/b", "ls", "-h"},
                    {"pr", "ls", "--repo=a/b", "--help"},
                    {"pr", "--host", "h.example", "view", "--help"}}) {
    auto r = runTolvo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Global Flags:\n      --host string"));
  }
  // "x" is taken as the value of --host, so search receives no argument and fails its count rule.
  auto r = runTolvo({"codesearch", "--host", "x", "search"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: accepts 1 arg(s), received 0\nUsage:\n  tolvo codesearch search <query> [flags]"));
}

// A group given without a subcommand prints its help and succeeds instead of failing.
TEST(Cli, GroupsAloneShowHelp) {
  auto r = runTolvo({"ci", "workflow"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Manage Forgejo Actions workflows\n\nUsage:\n  tolvo ci workflow [command]\n"));
  EXPECT_THAT(r.out, HasSubstr("  list        List all workflows in the repo\n"
                               "  run         Dispatch a workflow_dispatch event\n"));
}

TEST(Cli, BashCompletionCompletesCommandsAndFlags) {
  auto script = runTolvo({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  ASSERT_THAT(script.out, HasSubstr("complete -o default -F _tolvo_complete tolvo"));
  for (const char* shell : {"zsh", "fish"}) {
    auto r = runTolvo({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("__complete"));
  }
  // Source the script in a real bash and ask it what it would offer.
  auto complete = [&](const std::string& words, int cword) {
    base::ProcessOptions p;
    p.argv = {"bash", "-c",
              "source /dev/stdin; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                  std::to_string(cword) + "; _tolvo_complete; printf '%s\\n' \"${COMPREPLY[@]}\""};
    p.stdinData = script.out;
    auto r = base::runProcess(p);
    return r ? r->out : r.error().message();
  };
  const std::string bin = TOLVO_BINARY;
  // The cursor index 1 selects the partial word "matrix-r", which matches two top-level commands.
  EXPECT_EQ(complete(bin + " matrix-r", 1), "matrix-read\nmatrix-rooms\n");
  EXPECT_EQ(complete(bin + " pr create --ti", 3), "--title\n");
  // An empty word at index 3 lists every subcommand of ci workflow.
  EXPECT_EQ(complete(bin + " ci workflow ''", 3), "list\nrun\n");
}

// slot-info takes any number of words, so neither an argument-count error nor an unknown-command
// error appears; TOLVO_SLOT lets it run in any directory.
TEST(Cli, AnyRuleIgnoresExtraWords) {
  auto r = runTolvo({"agent", "slot-info", "extra", "words"}, {.env = {{"TOLVO_SLOT", "custom-a"}}});
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("arg(s)")));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("unknown command")));
}

}  // namespace
}  // namespace tolvo::testing
