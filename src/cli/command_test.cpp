/*
 * Exercises the command tree end to end through execute(), using a small tree that has each flag
 * type and argument rule. Every test builds a fresh Fixture. exec() clears the captured output and
 * the recorded run before it calls execute(), so each check sees only the latest run. cmd() walks
 * child names or aliases to reach a command, so a test can read its flag values after a run. The
 * checks cover flag positions and forms, defaults after reset, the exact error texts, suggestions,
 * help output and completion candidates.
 */
#include "cli/command.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small tree with every kind of flag and argument rule; each run records what it saw.
struct Fixture {
  // The root is named "tool", so paths in the expectations start with "tool".
  Command root{"tool", "A test tool"};
  std::string seen;
  Args seenArgs;
  std::ostringstream out, err;
  std::istringstream in;

  Fixture() {
    // Runnable commands share this callback, which records the command path and the positional
    // arguments, so a test can tell which command ran and what it received.
    auto record = [this](Command& cmd, const Args& args) -> Status {
      seen = cmd.path();
      seenArgs = args;
      return {};
    };
    // "pr" has no run operation, so it acts as a group; its two persistent flags are inherited by
    // "list" and "view".
    auto& pr = root.add("pr", "Pull requests");
    pr.persistentStringFlag("repo", "", "repository");
    pr.persistentStringFlag("host", "example.org", "host");
    auto& list = pr.add("list", "List").aliases({"ls"}).run(record);
    list.boolFlag("json", false, "json output");
    list.stringFlag("state", "open", "state");
    // Exactly one positional argument, used for the "accepts 1 arg(s)" cases.
    pr.add("view <number>", "View").args(exactArgs(1)).run(record);

    auto& run = root.add("run", "Run something").run(record);
    run.intFlag("port", 18081, "port");
    run.durationFlag("timeout", std::chrono::seconds(15), "timeout");
    run.stringArrayFlag("slot", "slot");
    run.boolFlag("verbose", false, "verbose");
    // Gives "verbose" the short form -v; error messages then label it "-v, --verbose".
    run.shorthand("verbose", "v");

    // Zero or one positional, plus two required local flags for the "required flag(s)" cases.
    auto& create = root.add("create [repo]", "Create").args(rangeArgs(0, 1)).run(record);
    create.stringFlag("title", "", "title");
    create.stringFlag("body", "", "body");
    create.required("title").required("body");

    // noArgs, so any positional produces an "unknown command" error.
    root.add("rooms", "Rooms").args(noArgs()).run(record);
    // Its run operation fails, which checks that an error coming from run is reported like a parse
    // error.
    root.add("fail", "Fails").run([](Command&, const Args&) -> Status { return fail("boom"); });
    // Like "pr view" but silenced, so its errors print without usage.
    root.add("quiet <n>", "Quiet").args(exactArgs(1)).silenceUsage().run(record);
    addBuiltinCommands(root);
  }

  // The same Fixture is reused across runs, so buffers and records are cleared first; otherwise
  // output from earlier runs would mix into later checks.
  Status exec(Args args) {
    out.str("");
    err.str("");
    seen.clear();
    seenArgs.clear();
    return execute(root, args, out, err, in);
  }
  Command& cmd(const std::string& path) {
    Command* c = &root;
    std::istringstream words(path);
    // Each space-separated word is resolved with child(), so aliases such as "ls" work as well.
    for (std::string w; words >> w;) c = c->child(w);
    return *c;
  }
};

TEST(CommandTree, FlagsInEveryPositionAndForm) {
  Fixture f;
  // A persistent flag comes before the subcommand, and the "=" form is used for both a bool and a
  // string.
  ASSERT_TRUE(f.exec({"pr", "--repo", "a/b", "list", "--json=false", "--state=closed"}));
  EXPECT_EQ(f.seen, "tool pr list");
  EXPECT_EQ(f.cmd("pr list").str("repo"), "a/b");
  EXPECT_FALSE(f.cmd("pr list").boolean("json"));
  // An explicit "=false" still counts as given, even though the value equals the default.
  EXPECT_TRUE(f.cmd("pr list").changed("json"));
  EXPECT_EQ(f.cmd("pr list").str("state"), "closed");

  // Alias "ls", with positionals placed before and after flags; both positionals reach the command
  // in their original order.
  ASSERT_TRUE(f.exec({"pr", "ls", "x", "--repo=c/d", "--json", "y"}));
  EXPECT_EQ(f.seen, "tool pr list");
  EXPECT_EQ(f.cmd("pr list").str("repo"), "c/d");
  EXPECT_TRUE(f.cmd("pr list").boolean("json"));
  EXPECT_EQ(f.seenArgs, (Args{"x", "y"}));

  // Values are reset between runs: defaults come back.
  ASSERT_TRUE(f.exec({"pr", "list"}));
  // A run with no flags gets the defaults back, so values parsed in earlier runs do not leak into
  // it.
  EXPECT_EQ(f.cmd("pr list").str("repo"), "");
  EXPECT_EQ(f.cmd("pr list").str("host"), "example.org");
  EXPECT_FALSE(f.cmd("pr list").changed("json"));
}

TEST(CommandTree, TypedAndRepeatableFlags) {
  Fixture f;
  // "-3" matches no shorthand and so ends up positional. "0x10" parses as 16. Each "--slot" keeps
  // its value whole, commas included. "1h30m" is 90 minutes. The "--port" after "--" is
  // positional.
  ASSERT_TRUE(f.exec({"run", "-3", "--port", "0x10", "--slot", "a=http://x?q=1", "--slot=b,c",
                      "--timeout", "1h30m", "-v", "--", "--port"}));
  auto& run = f.cmd("run");
  EXPECT_EQ(run.integer("port"), 16);
  EXPECT_EQ(run.strings("slot"), (Args{"a=http://x?q=1", "b,c"}));
  EXPECT_EQ(run.duration("timeout"), std::chrono::minutes(90));
  EXPECT_TRUE(run.boolean("verbose"));
  EXPECT_EQ(f.seenArgs, (Args{"-3", "--port"}));

  // A second run with no flags restores the int, duration and array defaults.
  ASSERT_TRUE(f.exec({"run"}));
  EXPECT_EQ(f.cmd("run").integer("port"), 18081);
  EXPECT_EQ(f.cmd("run").duration("timeout"), std::chrono::seconds(15));
  EXPECT_TRUE(f.cmd("run").strings("slot").empty());
}

TEST(CommandTree, ErrorMessages) {
  struct Case {
    Args args;
    std::string message;
  };
  // Each case runs in a fresh Fixture and must fail with exactly this message.
  const Case cases[] = {
      {{"pr", "view"}, "accepts 1 arg(s), received 0"},
      {{"pr", "view", "1", "2"}, "accepts 1 arg(s), received 2"},
      {{"create", "a", "b"}, "accepts between 0 and 1 arg(s), received 2"},
      {{"rooms", "x"}, "unknown command \"x\" for \"tool rooms\""},
      {{"create"}, "required flag(s) \"body\", \"title\" not set"},
      {{"create", "--body", "b"}, "required flag(s) \"title\" not set"},
      {{"run", "--port", "abc"},
       "invalid argument \"abc\" for \"--port\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"run", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"run", "--bogus"}, "unknown flag: --bogus"},
      {{"run", "--bogus=1"}, "unknown flag: --bogus"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "--port"}, "flag needs an argument: --port"},
      {{"fail"}, "boom"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.exec(c.args);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    // The error stream starts with the message and then the usage block, because none of these
    // commands silences usage.
    EXPECT_THAT(f.err.str(), StartsWith("Error: " + c.message + "\nUsage:\n")) << c.message;
    // Parse and validation errors must stop the command before its run operation; only "fail" is
    // expected to have run.
    EXPECT_TRUE(f.seen.empty() || c.args[0] == "fail") << "command ran despite " << c.message;
  }
}

TEST(CommandTree, SilencedUsageAndUnknownCommands) {
  Fixture f;
  auto st = f.exec({"quiet"});
  ASSERT_FALSE(st);
  // With usage silenced, only the "Error:" line is printed.
  EXPECT_EQ(f.err.str(), "Error: accepts 1 arg(s), received 0\n");

  st = f.exec({"roms"});
  ASSERT_FALSE(st);
  // "roms" is one edit away from "rooms", so a suggestion block is appended.
  EXPECT_EQ(st.error().message(),
            "unknown command \"roms\" for \"tool\"\n\nDid you mean this?\n\trooms\n");
  st = f.exec({"zzzzzz"});
  ASSERT_FALSE(st);
  // No name is within two edits of the input or starts with it, so no suggestion block is added.
  EXPECT_EQ(st.error().message(), "unknown command \"zzzzzz\" for \"tool\"");
  // Prefix matches are suggested too, and a nested group reports its own path.
  st = f.exec({"pr", "vi"});
  ASSERT_FALSE(st);
  // "vi" is a prefix of "view", and the error names the group path "tool pr".
  EXPECT_THAT(st.error().message(), HasSubstr("for \"tool pr\"\n\nDid you mean this?\n\tview\n"));
}

TEST(CommandTree, HelpAndGroups) {
  Fixture f;
  // No arguments, --help, -h and the help command all print the same root help to out with nothing
  // on err.
  for (Args args : {Args{}, Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    ASSERT_TRUE(f.exec(args));
    EXPECT_THAT(f.out.str(), StartsWith("A test tool\n\nUsage:\n  tool [command]\n"));
    EXPECT_THAT(f.out.str(), HasSubstr("\n  create      Create\n"));
    EXPECT_TRUE(f.err.str().empty());
  }
  // The listing is sorted by name and hides the completion helper.
  auto text = f.out.str();
  // The command listing is sorted by name, and the hidden __complete does not appear in it.
  EXPECT_LT(text.find("  completion"), text.find("  create"));
  EXPECT_EQ(text.find("__complete"), std::string::npos);

  ASSERT_TRUE(f.exec({"help", "pr", "list"}));
  EXPECT_THAT(f.out.str(), HasSubstr("Usage:\n  tool pr list [flags]\n\nAliases:\n  list, ls\n"));
  EXPECT_THAT(f.out.str(), HasSubstr("      --state string   state (default \"open\")\n"));
  EXPECT_THAT(f.out.str(), HasSubstr("Global Flags:\n      --host string"));

  // Help wins over a missing argument; a group alone prints its help.
  ASSERT_TRUE(f.exec({"pr", "view", "--help"}));
  // The help flag is handled before the exactArgs(1) check, so a missing argument does not cause
  // an error.
  EXPECT_THAT(f.out.str(), HasSubstr("tool pr view <number> [flags]"));
  ASSERT_TRUE(f.exec({"pr"}));
  EXPECT_THAT(f.out.str(), HasSubstr("Available Commands:\n  list        List\n  view        View\n"));
  // A group with no arguments prints its help and runs nothing.
  EXPECT_EQ(f.seen, "");
}

TEST(CommandTree, CompletionCandidates) {
  Fixture f;
  struct Case {
    Args words;
    std::string expected;
  };
  // In the "pr ls --" case the current word starts with a dash, so the candidates are the flags of
  // "list" (including the inherited repo and host) plus --help.
  const Case cases[] = {
      {{"c"}, "completion\ncreate\n"},
      {{""}, "completion\ncreate\nfail\nhelp\npr\nquiet\nrooms\nrun\n"},
      {{"pr", "l"}, "list\n"},
      {{"pr", "ls", "--"}, "--help\n--host\n--json\n--repo\n--state\n"},
      {{"run", "--s"}, "--slot\n"},
  };
  for (const auto& c : cases) {
    // The cases run through the hidden __complete command, the same way the shell scripts call it.
    Args args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ASSERT_TRUE(f.exec(args));
    EXPECT_EQ(f.out.str(), c.expected);
  }
}

}  // namespace
}  // namespace tolvo::cli
