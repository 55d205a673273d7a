// Help and usage text, laid out the way users of Go command-line tools know it.
#include <algorithm>

#include <fmt/core.h>

#include "cli/command.h"

namespace tolvo::cli {
namespace {

// Casts to unsigned char before std::isspace, since a negative char value is undefined there.
// Sections are joined with explicit blank lines, so each block's trailing newline has to go.
std::string trimTrailing(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Children as help lists them: visible ones sorted by name.
std::vector<const Command*> listedChildren(const Command& cmd) {
  // Hidden children are left out and the rest are sorted by name, so the listing does not depend
  // on the order children were added.
  std::vector<const Command*> out;
  for (auto& c : cmd.children())
    if (!c->isHidden()) out.push_back(c.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// One line per flag, sorted by name, with the usage texts aligned in one column.
std::string flagUsages(std::vector<const Flag*> flags) {
  // Takes the vector by value, so sorting leaves the caller's order alone.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Both prefixes are eight characters, so "--name" lines up whether or not a shorthand exists:
    // "  -h, --help" against "      --port".
    std::string left = f->shorthand.empty() ? "      --" : "  -" + f->shorthand + ", --";
    left += f->name;
    if (auto type = f->typeName(); !type.empty()) left += " " + type;
    std::string right = f->usage;
    if (auto def = f->defaultText(); !def.empty()) right += " (default " + def + ")";
    // width is the longest left column, and each row gets width - left.size() + 3 spaces. With
    // left widths 14 and 20, the usage text starts at column 23 on both rows.
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows)
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

}  // namespace

std::string Command::usageText() const {
  auto children = listedChildren(*this);
  std::vector<const Flag*> local;
  // The built-in help flag lives on this stack frame; its address is used only by flagUsages
  // before this method returns.
  Flag help{.name = "help", .shorthand = "h", .type = FlagType::Bool, .usage = "help for " + name_};
  local.push_back(&help);
  for (auto& f : local_) local.push_back(f.get());
  for (auto& f : persistent_) local.push_back(f.get());
  auto inherited = inheritedFlags();

  std::string s = "Usage:";
  if (runnable()) {
    std::string line = (parent_ ? parent_->path() + " " : "") + use_;
    // The parent's path is prefixed, and " [flags]" is added unless use_ already mentions it.
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    s += "\n  " + line;
  }
  if (!children.empty()) s += "\n  " + path() + " [command]";
  if (!aliases_.empty()) {
    s += "\n\nAliases:\n  " + name_;
    for (auto& a : aliases_) s += ", " + a;
  }
  if (!example_.empty()) s += "\n\nExamples:\n" + example_;
  if (!children.empty()) {
    // Names are padded to at least 11 columns; a longer child name widens the column for every
    // row.
    size_t pad = 11;
    for (auto* c : children) pad = std::max(pad, c->name().size());
    s += "\n\nAvailable Commands:";
    for (auto* c : children)
      s += fmt::format("\n  {:<{}} {}", c->name(), pad, c->shortHelp());
  }
  // This section is always printed, since the synthetic help flag is always in local.
  s += "\n\nFlags:\n" + trimTrailing(flagUsages(local));
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trimTrailing(flagUsages(inherited));
  if (!children.empty())
    s += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::helpText() const {
  // long_ wins over short_; with neither, the blank-line separator is dropped and only the usage
  // is returned.
  std::string text = trimTrailing(long_.empty() ? short_ : long_);
  return (text.empty() ? "" : text + "\n\n") + usageText();
}

}  // namespace tolvo::cli
