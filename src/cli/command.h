// The command tree: nested commands with usage lines, argument rules, aliases, local and
// inherited (persistent) flags and required flags. CLI11 tokenises and parses the flags of the
// command that the leading words name; this layer finds that command, reports errors in our
// own words, prints help and usage, suggests similar names and answers shell completion.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tolvo::cli {

// How many positional arguments a command takes.
struct ArgRule {
  enum class Kind { Any, None, Exactly, Range };
  Kind kind = Kind::Any;
  int min = 0;
  int max = 0;
};
inline ArgRule anyArgs() { return {}; }
inline ArgRule noArgs() { return {ArgRule::Kind::None}; }
inline ArgRule exactArgs(int n) { return {ArgRule::Kind::Exactly, n, n}; }
inline ArgRule rangeArgs(int min, int max) { return {ArgRule::Kind::Range, min, max}; }

// The run operation of a command whose behaviour has not been built yet.
Status notImplemented(class Command&, const std::vector<std::string>&);

enum class FlagType { String, Bool, Int, Duration, StringArray };

struct Flag {
  std::string name;       // without dashes
  std::string shorthand;  // one letter or empty
  FlagType type = FlagType::String;
  std::string usage;
  std::string typeLabel;  // overrides the type name help shows ("int64")
  // Default and current value; which member counts depends on `type`.
  std::string defString, string;
  bool defBool = false, boolean = false;
  std::int64_t defInt = 0, integer = 0;
  base::Duration defDuration{}, duration{};
  std::vector<std::string> strings;
  bool changed = false;  // given on the command line
  bool required = false;

  void reset();
  std::string typeName() const;  // as help shows it: string, int, duration, stringArray
  std::string defaultText() const;  // "" when the default is the zero value
};

class Command;
using Args = std::vector<std::string>;
using RunFunc = std::function<Status(Command&, const Args&)>;

class Command {
 public:
  // `use` is the usage line: the name followed by argument placeholders ("view [repo] <issue>").
  Command(std::string use, std::string shortHelp);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- building ----
  Command& add(std::string use, std::string shortHelp);  // returns the new child
  Command& longHelp(std::string text);
  Command& example(std::string text);
  Command& aliases(std::vector<std::string> names);
  Command& args(ArgRule rule);
  Command& run(RunFunc fn);
  Command& silenceUsage();  // errors are reported without the usage text
  Command& hidden();
  Command& disableFlagParsing();  // every word after the command name is a positional argument

  // Local flags (this command only) and persistent flags (this command and every descendant).
  Flag& stringFlag(std::string name, std::string def, std::string usage);
  Flag& boolFlag(std::string name, bool def, std::string usage);
  Flag& intFlag(std::string name, std::int64_t def, std::string usage);
  Flag& int64Flag(std::string name, std::int64_t def, std::string usage);
  Flag& durationFlag(std::string name, base::Duration def, std::string usage);
  Flag& stringArrayFlag(std::string name, std::string usage);  // one value per occurrence
  Flag& persistentStringFlag(std::string name, std::string def, std::string usage);
  Command& shorthand(const std::string& flag, std::string letter);
  Command& required(const std::string& flag);

  // ---- reading flag values (local first, then inherited); an unknown name is a program bug ----
  const std::string& str(const std::string& name) const;
  bool boolean(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;
  base::Duration duration(const std::string& name) const;
  const std::vector<std::string>& strings(const std::string& name) const;
  bool changed(const std::string& name) const;

  // ---- inspecting ----
  const std::string& name() const { return name_; }
  const std::string& use() const { return use_; }
  const std::string& shortHelp() const { return short_; }
  std::string path() const;  // "tolvo issue view"
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<std::string>& aliasNames() const { return aliases_; }
  bool runnable() const { return static_cast<bool>(run_); }
  bool isHidden() const { return hidden_; }
  Command* child(const std::string& nameOrAlias) const;
  std::vector<std::string> flagNames() const;  // "--name" of every flag the command takes

  std::string usageText() const;  // the "Usage:" block with commands and flags
  std::string helpText() const;   // long (or short) help, then the usage text

  // Streams of the current execution; commands print results to out() and diagnostics to err().
  std::ostream& out() const;
  std::ostream& err() const;
  std::istream& in() const;

 private:
  friend class Executor;
  Flag& addFlag(Flag flag, bool persistent);
  const Flag* findFlag(const std::string& name) const;  // local, then inherited
  const Flag* findShorthand(const std::string& letter) const;
  std::vector<const Flag*> inheritedFlags() const;
  Command& root();
  const Command& root() const;

  std::string use_, name_, short_, long_, example_;
  std::vector<std::string> aliases_;
  ArgRule rule_;
  RunFunc run_;
  bool silenceUsage_ = false;
  bool hidden_ = false;
  bool rawArgs_ = false;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> local_, persistent_;
  // Streams are set by execute() on the root and shared by the whole tree.
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
};

// Runs the tree on the process arguments (without the program name). A failure has already been
// reported as "Error: <text>" followed by the usage text (unless the command silences it) when
// it is returned; the entry point prints the bare text once more and sets the exit status.
Status execute(Command& root, const Args& args, std::ostream& out, std::ostream& err,
               std::istream& in);

// Adds `help`, `completion` and the hidden `__complete` command to the root.
void addBuiltinCommands(Command& root);

// Names of commands close to `typed` (edit distance at most 2, or a prefix), in tree order.
std::vector<std::string> suggestionsFor(const Command& parent, const std::string& typed);

}  // namespace tolvo::cli
