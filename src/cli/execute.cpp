// Running the tree: find the command the leading words name, parse its flags with CLI11, check
// the argument rule and required flags, run it, and report failures in our own words.
#include <algorithm>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "cli/command.h"

namespace tolvo::cli {

// Runs the tree for one call of execute(). As a friend of Command it reads private fields
// directly, and it tracks whether help was printed.
class Executor {
 public:
  // The streams are stored on the root only; out(), err() and in() on any command read them from
  // there.
  Executor(Command& root, std::ostream& out, std::ostream& err, std::istream& in) : root_(root) {
    root.out_ = &out;
    root.err_ = &err;
    root.in_ = &in;
  }

  Status execute(const Args& args) {
    // Each flag in the tree is reset first, so values from a previous execute() on the same tree
    // do not carry over.
    resetFlags(root_);
    Args rest = args;
    Command* cmd = &root_;
    // findCommand removes the command words from rest, so parseAndRun sees only flags and
    // positionals, whatever their order.
    auto status = findCommand(cmd, rest);
    if (status) status = parseAndRun(*cmd, rest);
    // Failures from lookup, parsing, validation or the run operation are all printed here, with
    // the usage of the deepest command that was reached.
    if (!status && !helpShown_) {
      cmd->err() << "Error: " << status.error().message() << "\n";
      if (!cmd->silenceUsage_) cmd->err() << cmd->usageText() << "\n";
    }
    return status;
  }

 private:
  static void resetFlags(Command& cmd) {
    for (auto& f : cmd.local_) f->reset();
    for (auto& f : cmd.persistent_) f->reset();
    // Recursion covers every descendant, not only the command that will run.
    for (auto& c : cmd.children_) resetFlags(*c);
  }

  // A flag that is not found is treated as taking no value, so the next word is not skipped.
  static bool takesValue(const Flag* f) { return f && f->type != FlagType::Bool; }

  // Index of the first word that is neither a flag nor a flag's value, as far as the flags of
  // `cmd` tell; nullopt when there is none (or "--" comes first).
  static std::optional<size_t> firstWord(const Command& cmd, const Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      // Words after "--" are never subcommand names.
      if (s == "--") return std::nullopt;
      if (s.size() > 2 && s.starts_with("--")) {
        // "--name value" skips the value when the flag takes one, while "--name=value" is a single
        // word. Example: in "pr --repo a/b list", --repo is found among pr's persistent flags,
        // "a/b" is skipped, and index 2 ("list") is returned.
        if (s.find('=') == std::string::npos && takesValue(cmd.findFlag(s.substr(2)))) ++i;
      } else if (s.size() == 2 && s[0] == '-') {
        if (takesValue(cmd.findShorthand(s.substr(1)))) ++i;
      } else if (s.size() < 2 || s[0] != '-') {
        return i;
      }
    }
    return std::nullopt;
  }

  static Error unknownCommand(const Command& cmd, const std::string& word) {
    std::string msg = fmt::format("unknown command {} for {}", base::quote(word),
                                  base::quote(cmd.path()));
    // Close names from suggestionsFor are appended, one per tab-indented line.
    if (auto names = suggestionsFor(cmd, word); !names.empty()) {
      msg += "\n\nDid you mean this?\n";
      for (auto& n : names) msg += "\t" + n + "\n";
    }
    return Error(msg);
  }

  // Walks down the tree while the first plain word names a child. A group (no run operation)
  // followed by a word that is not one of its children is an unknown command.
  static Status findCommand(Command*& cmd, Args& rest) {
    // A command with raw arguments stops the descent, so for __complete every later word stays
    // positional.
    while (!cmd->rawArgs_) {
      auto i = firstWord(*cmd, rest);
      if (!i) break;
      Command* next = cmd->child(rest[*i]);
      if (!next) {
        // Only a group (no run operation, at least one child) rejects an unmatched word; a
        // runnable command keeps it as a positional argument.
        if (!cmd->runnable() && !cmd->children_.empty()) return std::unexpected(unknownCommand(*cmd, rest[*i]));
        break;
      }
      // Only the command word is removed. Flags that came before it stay in rest and are parsed
      // against the deeper command, which inherits the persistent ones.
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*i));
      cmd = next;
    }
    return {};
  }

  // Links a Flag to its CLI11 option and to the raw strings CLI11 fills, which store() converts
  // afterwards.
  struct Binding {
    Flag* flag;
    CLI::Option* opt = nullptr;
    std::string value;
    std::vector<std::string> values;
  };

  // Gives "-v, --verbose" when the flag has a shorthand, otherwise "--verbose".
  static std::string flagLabel(const Flag& f) {
    return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
  }

  // Only these exact spellings are accepted; any other text, such as "maybe" or "yes", gives
  // nullopt.
  static std::optional<bool> parseBool(const std::string& s) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto* y : yes)
      if (s == y) return true;
    for (auto* n : no)
      if (s == n) return false;
    return std::nullopt;
  }

  // Marks the flag as given and converts the raw text into the field that matches its type. On
  // invalid text it returns an error of the form "invalid argument "abc" for "--port" flag: ...",
  // and `changed` has already been set by then.
  static Status store(Binding& b) {
    Flag& f = *b.flag;
    f.changed = true;
    auto invalid = [&](const std::string& cause) {
      return failf("invalid argument {} for {} flag: {}", base::quote(b.value),
                   base::quote(flagLabel(f)), cause);
    };
    switch (f.type) {
      case FlagType::String: f.string = b.value; break;
      // All occurrences replace the list, e.g. "--slot a --slot=b,c" gives {"a", "b,c"}.
      case FlagType::StringArray: f.strings = b.values; break;
      case FlagType::Bool: {
        auto v = parseBool(b.value);
        if (!v)
          return invalid(fmt::format("strconv.ParseBool: parsing {}: invalid syntax",
                                     base::quote(b.value)));
        f.boolean = *v;
        break;
      }
      case FlagType::Int: {
        auto v = base::parseInt(b.value);
        // The parser's own error text becomes the cause in the message.
        if (!v) return invalid(v.error().message());
        f.integer = *v;
        break;
      }
      case FlagType::Duration: {
        auto v = base::parseDuration(b.value);
        if (!v) return invalid(v.error().message());
        f.duration = *v;
        break;
      }
    }
    return {};
  }

  Status parseAndRun(Command& cmd, const Args& rest) {
    // Raw commands skip flag parsing, the argument rule and required-flag checks; every remaining
    // word goes straight to run.
    if (cmd.rawArgs_) return cmd.run_(cmd, rest);

    CLI::App app;
    // set_help_flag() with no name removes CLI11's built-in help flag, so -h and --help can be
    // captured into `help` below and handled here instead.
    app.set_help_flag();
    // Unknown tokens are collected in remaining() instead of raising errors, so they can be
    // reported in this file's own wording further down.
    app.allow_extras(true);
    // Allows positionals to appear between flags, as in "pr ls x --json y".
    app.positionals_at_end(false);
    Args positionals;
    app.add_option("args", positionals);
    std::string help;
    // A bare -h or --help stores "true"; an explicit value is kept as text and checked later with
    // parseBool.
    app.add_flag("-h,--help{true}", help);

    std::vector<Flag*> flags;
    for (auto& f : cmd.local_) flags.push_back(f.get());
    for (auto& f : cmd.persistent_) flags.push_back(f.get());
    // The const_cast is needed because store() writes the parsed value into inherited flags.
    for (const Flag* f : cmd.inheritedFlags()) flags.push_back(const_cast<Flag*>(f));
    std::vector<Binding> bindings(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) {
      Binding& b = bindings[i];
      b.flag = flags[i];
      std::string names = "--" + b.flag->name;
      if (!b.flag->shorthand.empty()) names = "-" + b.flag->shorthand + "," + names;
      switch (b.flag->type) {
        case FlagType::Bool:
          // A bare "--json" yields "true" and "--json=false" yields "false"; when it repeats, the
          // last value counts.
          b.opt = app.add_flag(names + "{true}", b.value);
          b.opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
          break;
        case FlagType::StringArray:
          b.opt = app.add_option(names, b.values);
          // Each occurrence takes exactly one value and every occurrence is kept in order.
          b.opt->expected(1)->allow_extra_args(false)->multi_option_policy(
              CLI::MultiOptionPolicy::TakeAll);
          break;
        default:
          b.opt = app.add_option(names, b.value);
          b.opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
    }

    // CLI11's vector overload of parse reads the arguments in reverse order, so they are reversed
    // here to keep the command-line order.
    Args reversed(rest.rbegin(), rest.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
      std::string what = e.what();
      return fail("flag needs an argument: " + what.substr(0, what.find(':')));
    } catch (const CLI::ParseError& e) {
      return fail(e.what());
    }

    // Only the first leftover token is reported. "--bogus=1" becomes "unknown flag: --bogus", and
    // "-x" becomes "unknown shorthand flag: 'x' in -x".
    for (const std::string& extra : app.remaining()) {
      if (extra == "--") continue;
      if (extra.starts_with("--")) return fail("unknown flag: " + extra.substr(0, extra.find('=')));
      return failf("unknown shorthand flag: '{}' in {}", extra.substr(1, 1), extra);
    }
    // Help is checked after unknown flags but before values are stored and before the argument
    // rule, so "pr view --help" prints help despite the missing argument. "--help=false"
    // suppresses it, while text parseBool rejects still counts as true.
    if (!help.empty() && parseBool(help).value_or(true)) {
      cmd.out() << cmd.helpText();
      helpShown_ = true;
      return {};
    }
    // Only flags that were given are converted, so the others keep their reset defaults; the first
    // conversion failure stops processing.
    for (auto& b : bindings)
      if (b.opt->count() > 0)
        if (auto st = store(b); !st) return st;

    // A group with a leftover positional reports it as an unknown command; with none it prints its
    // help.
    if (!cmd.runnable()) {
      if (!positionals.empty()) return std::unexpected(unknownCommand(cmd, positionals[0]));
      cmd.out() << cmd.helpText();
      helpShown_ = true;
      return {};
    }
    // The argument rule is checked first, then required flags, and run is called only when both
    // pass.
    if (auto st = checkArgs(cmd, positionals); !st) return st;
    if (auto st = checkRequired(cmd); !st) return st;
    return cmd.run_(cmd, positionals);
  }

  static Status checkArgs(const Command& cmd, const Args& args) {
    const int n = static_cast<int>(args.size());
    switch (cmd.rule_.kind) {
      case ArgRule::Kind::Any: return {};
      case ArgRule::Kind::None:
        if (n > 0)
          return failf("unknown command {} for {}", base::quote(args[0]), base::quote(cmd.path()));
        return {};
      case ArgRule::Kind::Exactly:
        // exactArgs sets min and max to the same n, so comparing against min is enough.
        if (n != cmd.rule_.min) return failf("accepts {} arg(s), received {}", cmd.rule_.min, n);
        return {};
      case ArgRule::Kind::Range:
        if (n < cmd.rule_.min || n > cmd.rule_.max)
          return failf("accepts between {} and {} arg(s), received {}", cmd.rule_.min,
                       cmd.rule_.max, n);
        return {};
    }
    return {};
  }

  static Status checkRequired(const Command& cmd) {
    std::vector<std::string> missing;
    // Only this command's local flags are checked, and a flag counts as set only if it appeared on
    // the command line.
    for (auto& f : cmd.local_)
      if (f->required && !f->changed) missing.push_back(f->name);
    if (missing.empty()) return {};
    // Sorting fixes the order, e.g. "body" before "title", whatever order the flags were declared
    // in.
    std::sort(missing.begin(), missing.end());
    std::string joined;
    // The names are joined with a closing quote, comma and opening quote, and the outer quotes are
    // added below: "body", "title".
    for (auto& m : missing) joined += (joined.empty() ? "" : "\", \"") + m;
    return fail("required flag(s) \"" + joined + "\" not set");
  }

  Command& root_;
  bool helpShown_ = false;
};

Status execute(Command& root, const Args& args, std::ostream& out, std::ostream& err,
               std::istream& in) {
  // A new Executor per call, so helpShown_ starts false every time.
  return Executor(root, out, err, in).execute(args);
}

namespace {

// Levenshtein distance kept in two rows of size |b|+1; "roms" against "rooms" gives 1 (one
// insertion).
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> suggestionsFor(const Command& parent, const std::string& typed) {
  std::vector<const Command*> children;
  for (auto& c : parent.children())
    if (!c->isHidden() && c->name() != "help") children.push_back(c.get());
  // Candidates come out sorted by name, not in the order they were added to the tree.
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  std::vector<std::string> out;
  const std::string t = lower(typed);
  for (const Command* c : children) {
    const std::string n = lower(c->name());
    // The comparison ignores case. A name is suggested when it is within two edits of the input or
    // starts with it; an empty input is not prefix-matched, because every name would match.
    if (editDistance(t, n) <= 2 || (!t.empty() && n.starts_with(t))) out.push_back(c->name());
  }
  return out;
}

}  // namespace tolvo::cli
