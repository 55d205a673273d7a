// The parser's own commands: `help`, `completion <shell>` and the hidden `__complete` that the
// completion scripts call back into.
#include <algorithm>
#include <ostream>

#include "cli/command.h"

namespace tolvo::cli {
namespace {

// Calls the program's own __complete with the words before the cursor and the current word, then
// lets compgen filter the newline-separated output against the current word.
const char* kBashScript = R"SH(# bash completion for tolvo
_tolvo_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null)" -- "$cur"))
}
complete -o default -F _tolvo_complete tolvo
)SH";

// The (@f) flag splits __complete's output into one candidate per line before compadd.
const char* kZshScript = R"SH(#compdef tolvo
# zsh completion for tolvo
_tolvo() {
    local -a completions
    completions=("${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}")
    compadd -a completions
}
compdef _tolvo tolvo
)SH";

// commandline -opc gives the tokens before the cursor and -ct the token being typed, matching the
// argument layout __complete expects.
const char* kFishScript = R"SH(# fish completion for tolvo
function __tolvo_complete
    set -l tokens (commandline -opc)
    $tokens[1] __complete $tokens[2..-1] (commandline -ct) 2>/dev/null
end
complete -c tolvo -f -a '(__tolvo_complete)'
)SH";

// Candidates for the last word, given the words before it.
std::vector<std::string> complete(const Command& root, const Args& words) {
  // With no words there is nothing to complete.
  if (words.empty()) return {};
  const std::string& current = words.back();
  const Command* cmd = &root;
  bool afterDashes = false;
  // Every word except the last selects a subcommand when it names a child of the command reached
  // so far. Words that start with a dash are skipped, and so is everything after "--". A word that
  // names no child is skipped, so positionals such as "pr ls x" still leave the walk at "list".
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") afterDashes = true;
    if (afterDashes || w.starts_with("-")) continue;
    if (const Command* next = cmd->child(w)) cmd = next;
  }
  std::vector<std::string> out;
  // A dash-led current word gets flag names. --help is added by hand because it is not a Flag of
  // any command, and sort plus unique remove names that flagNames() repeats. Example: "run --s"
  // keeps only "--slot".
  if (current.starts_with("-") && !afterDashes) {
    std::vector<std::string> names = cmd->flagNames();
    names.push_back("--help");
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& n : names)
      if (n.starts_with(current)) out.push_back(n);
    return out;
  }
  // Otherwise the candidates are the visible children whose name starts with the current word; an
  // empty current word matches every visible child.
  for (auto& c : cmd->children())
    if (!c->isHidden() && c->name().starts_with(current)) out.push_back(c->name());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void addBuiltinCommands(Command& root) {
  root.add("help [command]", "Help about any command")
      .longHelp("Help provides help for any command in the application.\n"
                "Simply type " + root.name() + " help [path to command] for full details.")
      .run([](Command& cmd, const Args& args) -> Status {
        // The walk starts from the root, so "help pr list" resolves the full path from the top.
        Command* target = &cmd;
        while (target->parent()) target = target->parent();
        for (auto& word : args) {
          Command* next = target->child(word);
          // An unknown topic prints the usage of the deepest command found so far and still
          // returns success.
          if (!next) {
            cmd.out() << "Unknown help topic \"" << word << "\"\n" << target->usageText();
            return {};
          }
          target = next;
        }
        cmd.out() << target->helpText();
        return {};
      });

  auto& completion = root.add("completion", "Generate the autocompletion script for the specified shell")
      .longHelp("Generate the autocompletion script for " + root.name() +
                " for the specified shell.\nSee each sub-command's help for details on how to use "
                "the generated script.");
  struct Shell {
    const char* name;
    const char* script;
    const char* how;
  };
  // One child per shell; each prints its script and shows in its long help how to load it.
  for (const Shell& sh :
       {Shell{"bash", kBashScript, "source <(tolvo completion bash)"},
        Shell{"zsh", kZshScript, "source <(tolvo completion zsh)"},
        Shell{"fish", kFishScript, "tolvo completion fish | source"}}) {
    completion.add(sh.name, std::string("Generate the autocompletion script for ") + sh.name)
        .longHelp(std::string("Generate the autocompletion script for the ") + sh.name +
                  " shell.\n\nTo load completions in your current shell session:\n\n\t" + sh.how)
        .args(noArgs())
        .run([script = sh.script](Command& cmd, const Args&) -> Status {
          cmd.out() << script;
          return {};
        });
  }

  // Hidden, so it stays out of help listings and completion candidates. Flag parsing is off, so
  // partial words such as "--s" reach the run function as positional words instead of failing as
  // unknown flags.
  root.add("__complete [words...]", "Candidates for shell completion")
      .hidden()
      .disableFlagParsing()
      .run([](Command& cmd, const Args& words) -> Status {
        const Command* top = &cmd;
        while (top->parent()) top = top->parent();
        // One candidate per line, which is the format the three shell scripts split on.
        for (auto& c : complete(*top, words)) cmd.out() << c << "\n";
        return {};
      });
}

}  // namespace tolvo::cli
