#include "agent/commands.h"

#include "base/defaults.h"

namespace tolvo::agent {

// The flags a relay registration is made of; `wakeup`, `register` and `deregister` share them.
static void addRegistrationFlags(cli::Command& cmd) {
  cmd.stringFlag("relay", defaults::kRelayURL, "Relay base URL");
  cmd.stringFlag("repo", defaults::kRepo, "Forgejo repo in owner/name form");
  cmd.intFlag("issue", 0, "Issue or PR number to watch");
  cmd.stringFlag("branch", "", "Branch to watch for CI events");
  cmd.boolFlag("all", false, "Wildcard: receive all repository events");
  cmd.stringFlag("url", "", "Wakeup URL the relay should POST to");
}

void addCommands(cli::Command& root) {
  auto& agent = root.add("agent", "Agent session utilities (relay registration, wakeup listener)");

  auto& wakeup = agent.add("wakeup",
                           "Start a local wakeup listener, register with the relay, and deregister on exit");
  addRegistrationFlags(wakeup);
  wakeup.intFlag("port", 19999, "Local port for the wakeup listener (auto-detected from the slot)");
  wakeup.stringFlag("slot", "", "Slot name (auto-detected)");
  wakeup.stringFlag("log-file", "", "File for WAKEUP output (default /tmp/wakeup-<slot>.log)");
  wakeup.stringFlag("dispatcher-url", defaults::kDispatcherURL, "Dispatcher base URL");
  wakeup.stringFlag("events", "", "Comma-separated event types to act on (default: all)");
  wakeup.stringFlag("workflows", "", "Comma-separated workflow file names to act on (default: all)");
  wakeup.stringArrayFlag("allow-sender", "Matrix user ID allowed to trigger this agent (repeatable)");
  wakeup.stringFlag("on-dispatch", "", "Shell command run for a dispatch when no agent session takes it");
  wakeup.stringFlag("event-pipe", "", "Named pipe read by a running agent session");
  wakeup.stringFlag("backend", "claude", "Delivery backend: claude or pi-rpc");
  wakeup.stringFlag("pi-binary", "pi", "Program started for the pi-rpc backend");
  wakeup.stringFlag("pi-provider", "", "Passed to pi as --provider");
  wakeup.stringFlag("pi-model", "", "Passed to pi as --model");
  wakeup.stringFlag("pi-cwd", "", "Passed to pi as --cwd (default: this working directory)");
  wakeup.run(cli::notImplemented);

  auto& reg = agent.add("register", "Register a wakeup URL with the relay (one-shot)");
  addRegistrationFlags(reg);
  reg.run(cli::notImplemented);

  auto& dereg = agent.add("deregister", "Deregister a wakeup URL from the relay (one-shot)");
  addRegistrationFlags(dereg);
  dereg.run(cli::notImplemented);

  agent.add("slot-info", "Print the slot name and wakeup listener port for the current worktree")
      .run(cli::notImplemented);

  auto& done = agent.add("done", "Signal the dispatcher that this slot has finished its assigned work");
  done.stringFlag("slot", "", "Slot name (default: auto-detected)");
  done.stringFlag("dispatcher-url", defaults::kDispatcherURL, "Dispatcher base URL");
  done.run(cli::notImplemented);

  auto& opened = agent.add("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  opened.stringFlag("slot", "", "Slot name (default: auto-detected)");
  opened.stringFlag("dispatcher-url", defaults::kDispatcherURL, "Dispatcher base URL");
  opened.args(cli::exactArgs(1)).run(cli::notImplemented);
}

}  // namespace tolvo::agent
