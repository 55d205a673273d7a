/*
 * Builds the command tree and answers flag lookups on it. Each child and each flag lives in its
 * own heap object owned by a vector of unique_ptr, so references handed out by add() and the flag
 * builders stay valid as more are added. Builder methods return the command (or the new child) so
 * calls can be chained. Flag reads look in this command's local list, then in the persistent lists
 * of this command and each ancestor in turn, and abort on a name that is not found. Output, error
 * and input streams are read from the root, which the executor sets, falling back to the standard
 * streams.
 */
#include "cli/command.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include <fmt/core.h>

namespace tolvo::cli {

// ---- flags ------------------------------------------------------------------------------------

void Flag::reset() {
  // Copies each default into its current value and clears `changed`, so a flag that is not given
  // on the command line reads as its default. It runs when the flag is added and again over the
  // whole tree before every execution.
  string = defString;
  boolean = defBool;
  integer = defInt;
  duration = defDuration;
  strings.clear();
  changed = false;
}

std::string Flag::typeName() const {
  // An explicit label wins, which is how int64Flag shows "int64" for a flag that is stored as Int.
  if (!typeLabel.empty()) return typeLabel;
  switch (type) {
    case FlagType::String: return "string";
    // A bool flag has no type name, so it gets an empty string.
    case FlagType::Bool: return "";
    case FlagType::Int: return "int";
    case FlagType::Duration: return "duration";
    case FlagType::StringArray: return "stringArray";
  }
  // Reached only when `type` holds a value outside the enum.
  return "";
}

// A zero default gives "", e.g. an int default of 18081 gives "18081" but 0 gives "", and a string
// default is quoted with base::quote.
std::string Flag::defaultText() const {
  switch (type) {
    case FlagType::String: return defString.empty() ? "" : base::quote(defString);
    case FlagType::Bool: return defBool ? "true" : "";
    case FlagType::Int: return defInt == 0 ? "" : std::to_string(defInt);
    case FlagType::Duration:
      return defDuration == base::Duration::zero() ? "" : base::formatDuration(defDuration);
    case FlagType::StringArray: return "";
  }
  return "";
}

Status notImplemented(Command&, const std::vector<std::string>&) {
  return fail("not implemented yet");
}

// ---- building ---------------------------------------------------------------------------------

Command::Command(std::string use, std::string shortHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)) {
  // The name is the use line up to the first space: "view <number>" gives "view". With no space,
  // find returns npos and substr(0, npos) takes the whole string.
  name_ = use_.substr(0, use_.find(' '));
}

Command& Command::add(std::string use, std::string shortHelp) {
  // The child is owned through a unique_ptr, so the reference returned below stays valid when
  // children_ later reallocates.
  auto child = std::make_unique<Command>(std::move(use), std::move(shortHelp));
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::longHelp(std::string text) { long_ = std::move(text); return *this; }
Command& Command::example(std::string text) { example_ = std::move(text); return *this; }
Command& Command::aliases(std::vector<std::string> names) { aliases_ = std::move(names); return *this; }
Command& Command::args(ArgRule rule) { rule_ = rule; return *this; }
Command& Command::run(RunFunc fn) { run_ = std::move(fn); return *this; }
Command& Command::silenceUsage() { silenceUsage_ = true; return *this; }
Command& Command::hidden() { hidden_ = true; return *this; }
Command& Command::disableFlagParsing() { rawArgs_ = true; return *this; }

Flag& Command::addFlag(Flag flag, bool persistent) {
  // Current values start out equal to the defaults.
  flag.reset();
  auto& list = persistent ? persistent_ : local_;
  list.push_back(std::make_unique<Flag>(std::move(flag)));
  return *list.back();
}

Flag& Command::stringFlag(std::string name, std::string def, std::string usage) {
  return addFlag({.name = std::move(name), .type = FlagType::String, .usage = std::move(usage),
                  .defString = std::move(def)},
                 false);
}

Flag& Command::boolFlag(std::string name, bool def, std::string usage) {
  return addFlag({.name = std::move(name), .type = FlagType::Bool, .usage = std::move(usage),
                  .defBool = def},
                 false);
}

Flag& Command::intFlag(std::string name, std::int64_t def, std::string usage) {
  return addFlag({.name = std::move(name), .type = FlagType::Int, .usage = std::move(usage),
                  .defInt = def},
                 false);
}

// Stored and parsed as an Int; only the type label that help shows is different.
Flag& Command::int64Flag(std::string name, std::int64_t def, std::string usage) {
  Flag& f = intFlag(std::move(name), def, std::move(usage));
  f.typeLabel = "int64";
  return f;
}

Flag& Command::durationFlag(std::string name, base::Duration def, std::string usage) {
  return addFlag({.name = std::move(name), .type = FlagType::Duration, .usage = std::move(usage),
                  .defDuration = def},
                 false);
}

Flag& Command::stringArrayFlag(std::string name, std::string usage) {
  return addFlag({.name = std::move(name), .type = FlagType::StringArray, .usage = std::move(usage)},
                 false);
}

Flag& Command::persistentStringFlag(std::string name, std::string def, std::string usage) {
  return addFlag({.name = std::move(name), .type = FlagType::String, .usage = std::move(usage),
                  .defString = std::move(def)},
                 true);
}

static Flag* findIn(const std::vector<std::unique_ptr<Flag>>& list, const std::string& name) {
  for (auto& f : list)
    if (f->name == name) return f.get();
  return nullptr;
}

// Searches only this command's own local and persistent lists, not its ancestors', and aborts when
// the flag is not found there.
Command& Command::shorthand(const std::string& flag, std::string letter) {
  Flag* f = findIn(local_, flag);
  if (!f) f = findIn(persistent_, flag);
  if (!f) std::abort();  // a typo in the tree: caught by every test that builds it
  f->shorthand = std::move(letter);
  return *this;
}

// Only local flags can be marked required, which matches checkRequired, since that checks only the
// local list.
Command& Command::required(const std::string& flag) {
  Flag* f = findIn(local_, flag);
  if (!f) std::abort();
  f->required = true;
  return *this;
}

// ---- reading ----------------------------------------------------------------------------------

const Flag* Command::findFlag(const std::string& name) const {
  // The nearest definition wins: local first, then this command's persistent flags, then each
  // ancestor's persistent flags moving up.
  if (auto* f = findIn(local_, name)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (auto* f = findIn(c->persistent_, name)) return f;
  return nullptr;
}

// Same search order as findFlag, but matched on the shorthand letter.
const Flag* Command::findShorthand(const std::string& letter) const {
  for (auto& f : local_)
    if (f->shorthand == letter) return f.get();
  for (const Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_)
      if (f->shorthand == letter) return f.get();
  return nullptr;
}

// An unknown flag name aborts after printing the command path and the flag name.
static const Flag& mustFind(const Command& cmd, const Flag* f, const std::string& name) {
  if (!f) {
    std::cerr << "internal error: command " << cmd.path() << " has no flag --" << name << "\n";
    std::abort();
  }
  return *f;
}

const std::string& Command::str(const std::string& name) const {
  return mustFind(*this, findFlag(name), name).string;
}
bool Command::boolean(const std::string& name) const {
  return mustFind(*this, findFlag(name), name).boolean;
}
std::int64_t Command::integer(const std::string& name) const {
  return mustFind(*this, findFlag(name), name).integer;
}
base::Duration Command::duration(const std::string& name) const {
  return mustFind(*this, findFlag(name), name).duration;
}
const std::vector<std::string>& Command::strings(const std::string& name) const {
  return mustFind(*this, findFlag(name), name).strings;
}
bool Command::changed(const std::string& name) const {
  return mustFind(*this, findFlag(name), name).changed;
}

// Walks from the parent upward, skipping a name that was already taken, so the nearest ancestor's
// flag shadows a same-named one higher up. This command's own persistent flags are not part of the
// result.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_)
      if (std::none_of(out.begin(), out.end(), [&](const Flag* o) { return o->name == f->name; }))
        out.push_back(f.get());
  return out;
}

Command& Command::root() { return parent_ ? parent_->root() : *this; }
const Command& Command::root() const { return parent_ ? parent_->root() : *this; }

std::string Command::path() const {
  // Joins names from the root down with spaces, e.g. "tool pr list".
  return parent_ ? parent_->path() + " " + name_ : name_;
}

// Returns the first child, in insertion order, whose name or any alias matches.
Command* Command::child(const std::string& nameOrAlias) const {
  for (auto& c : children_) {
    if (c->name_ == nameOrAlias) return c.get();
    if (std::find(c->aliases_.begin(), c->aliases_.end(), nameOrAlias) != c->aliases_.end())
      return c.get();
  }
  return nullptr;
}

// The same name can show up more than once, through local, own persistent and inherited lists; the
// completion code sorts and removes duplicates.
std::vector<std::string> Command::flagNames() const {
  std::vector<std::string> out;
  for (auto& f : local_) out.push_back("--" + f->name);
  for (auto& f : persistent_) out.push_back("--" + f->name);
  for (const Flag* f : inheritedFlags()) out.push_back("--" + f->name);
  return out;
}

// Every command reads the streams stored on the root, so the whole tree shares one set per
// execution; unset pointers fall back to std::cout, std::cerr and std::cin.
std::ostream& Command::out() const { auto* o = root().out_; return o ? *o : std::cout; }
std::ostream& Command::err() const { auto* e = root().err_; return e ? *e : std::cerr; }
std::istream& Command::in() const { auto* i = root().in_; return i ? *i : std::cin; }

}  // namespace tolvo::cli
