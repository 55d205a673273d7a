/*
 * Registers the `agent` command group, where each subcommand turns parsed flags into one call made
 * elsewhere. `wakeup` copies every flag into a WakeupConfig and hands it to runWakeup. `register`
 * and `deregister` share one factory and differ only in HTTP method and wording. `done` and
 * `opened-pr` POST a small JSON body to the dispatcher for the slot named by --slot or detected
 * from the working tree. `slot-info` prints the detected slot. Output goes to the command's
 * stream, and failures return as Status errors.
 */
#include "agent/commands.h"

#include <fmt/core.h>

#include "agent/listener.h"
#include "agent/relay.h"
#include "agent/slot.h"
#include "base/defaults.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvo::agent {
namespace {

// register and deregister: one relay call made by hand, without running a listener.
cli::RunFunc relayCommand(std::string method, std::string verb, std::string done) {
  // The lambda captures method, verb and done by value, so each built command keeps its own copies
  // after relayCommand returns.
  return [=](cli::Command& cmd, const cli::Args&) -> Status {
    const std::string relay = cmd.str("relay"), repo = cmd.str("repo"), url = cmd.str("url");
    // Either --issue or --branch must say what to watch. An issue of 0 counts as not given, so
    // `--issue 0` on its own fails here.
    if (cmd.integer("issue") == 0 && cmd.str("branch").empty())
      return fail("one of --issue or --branch is required");
    // Checked before any network call, so a missing URL never reaches the relay.
    if (url.empty()) return fail("--url is required for " + verb);
    // Both verbs go to the same /register path. Only the HTTP method, POST or DELETE, tells the
    // relay which one is meant.
    if (auto st = relayCall(method, relay + "/register", repo, cmd.integer("issue"),
                            cmd.str("branch"), url);
        !st)
      return failWrap(verb == "register" ? "registering" : "deregistering", st.error());
    // Printed only on success, for example "registered: relay=<relay> repo=owner/name url=<url>".
    cmd.out() << fmt::format("{}: relay={} repo={} url={}\n", done, relay, repo, url);
    return {};
  };
}

Status runSlotInfo(cli::Command& cmd, const cli::Args&) {
  // Any error from slot detection is returned unchanged, with no added prefix.
  auto slot = currentSlotInfo();
  if (!slot) return std::unexpected(slot.error());
  // Two name=value lines, so that `eval` in a shell sets $slot and $port, as the long help shows.
  cmd.out() << fmt::format("slot={}\nport={}\n", slot->name, slot->port);
  return {};
}

// The slot that `done` and `opened-pr` speak for: --slot, else the detected one.
Result<std::string> slotForDispatcher(const cli::Command& cmd) {
  // An explicit --slot wins and skips detection entirely, so `done` and `opened-pr` also work
  // outside a slot worktree.
  if (!cmd.str("slot").empty()) return cmd.str("slot");
  auto slot = currentSlotInfo();
  // The detection error is kept as the cause under a hint that --slot would have avoided it.
  if (!slot) return failWrap("--slot not set and could not auto-detect from path", slot.error());
  return slot->name;
}

Status runDone(cli::Command& cmd, const cli::Args&) {
  auto slot = slotForDispatcher(cmd);
  if (!slot) return std::unexpected(slot.error());
  // POSTs {"slot": name} to <dispatcher-url>/slot/free.
  auto resp = base::sharedHttpClient().postJSON(cmd.str("dispatcher-url") + "/slot/free",
                                                base::toJSON(base::OrderedJson{{"slot", *slot}}));
  if (!resp) return failWrap("notifying dispatcher", resp.error());
  // A request that completed can still be a refusal. Any status of 300 or more, redirects
  // included, becomes an error carrying the status and the response body.
  if (resp->status >= 300)
    return failWrap("notifying dispatcher", Error(fmt::format("HTTP {}: {}", resp->status, resp->body)));
  cmd.out() << fmt::format("slot {} marked free\n", *slot);
  return {};
}

Status runOpenedPR(cli::Command& cmd, const cli::Args& args) {
  auto slot = slotForDispatcher(cmd);
  if (!slot) return std::unexpected(slot.error());
  // args[0] exists because the command is registered with exactArgs(1).
  auto pr = base::scanPrefixedInt(args[0]);
  // The argument must parse as an integer and be positive. "0", "-3" or plain text all fail, with
  // the argument quoted in the message.
  if (!pr || *pr <= 0) return failf("pr must be a positive integer, got {}", base::quote(args[0]));
  // The dispatcher receives {"pr": n, "slot": name} in that key order.
  base::OrderedJson body = {{"pr", *pr}, {"slot", *slot}};
  auto resp = base::sharedHttpClient().postJSON(cmd.str("dispatcher-url") + "/slot/opened-pr",
                                                base::toJSON(body));
  if (!resp) return failWrap("notifying dispatcher", resp.error());
  if (resp->status >= 300) return failf("HTTP {}: {}", resp->status, resp->body);
  cmd.out() << fmt::format("slot {} recorded opened PR #{}\n", *slot, *pr);
  return {};
}

}  // namespace

// The flags a relay registration is made of; `wakeup`, `register` and `deregister` share them.
static void addRegistrationFlags(cli::Command& cmd) {
  // `register` and `deregister` take the same flags, so a registration can be undone by repeating
  // its values with the other verb.
  cmd.stringFlag("relay", defaults::kRelayURL, "Relay base URL");
  cmd.stringFlag("repo", defaults::kRepo, "Forgejo repo in owner/name form");
  // 0 is the "no issue" value that relayCommand checks for.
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
  // 19999 is only the fallback; portGiven below records whether the user actually set it.
  wakeup.intFlag("port", 19999, "Local port for the wakeup listener (auto-detected from the slot)");
  wakeup.stringFlag("slot", "", "Slot name (auto-detected)");
  wakeup.stringFlag("log-file", "", "File for WAKEUP output (default /tmp/wakeup-<slot>.log)");
  wakeup.stringFlag("dispatcher-url", defaults::kDispatcherURL,
                    "Dispatcher base URL (informational; the listener itself does not call it)");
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
  wakeup.stringFlag("matrix-homeserver", defaults::kMatrixHomeserverURL,
                    "Matrix homeserver URL for the slot's own Matrix loop");
  wakeup
      .longHelp(
          "Start a local HTTP server that writes a WAKEUP line for each notification it receives.\n"
          "It registers its URL with the relay at start and deregisters on a clean exit\n"
          "(SIGINT/SIGTERM).\n\n"
          "Inside a tolvo-slot-N worktree --slot, --port and --log-file are detected, so --all\n"
          "alone suffices. WAKEUP lines go to /tmp/wakeup-<slot>.log by default; a session follows\n"
          "them by tailing new lines of that file through a line-buffered filter, for example\n"
          "  tail -n 0 -F /tmp/wakeup-tolvo-slot-1.log | grep --line-buffered WAKEUP\n\n"
          "--events and --workflows restrict which events produce WAKEUP lines and reach the\n"
          "running agent; every event is still kept for /pending.")
      .example("  tolvo agent wakeup --all\n"
               "  tolvo agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
               "  tolvo agent wakeup --issue 144\n"
               "  tolvo agent wakeup --branch feat/my-feature\n"
               "  tolvo agent wakeup --all --events dispatch,action_run\n"
               "  tolvo agent wakeup --all --workflows ci.yml")
      .run([](cli::Command& cmd, const cli::Args&) -> Status {
        // Each *Given field comes from cmd.changed, so runWakeup can tell an explicit value from a
        // default, even when the two are equal, such as `--port 19999`.
        WakeupConfig config{
            .relay = cmd.str("relay"),
            .repo = cmd.str("repo"),
            .issue = cmd.integer("issue"),
            .branch = cmd.str("branch"),
            .all = cmd.boolean("all"),
            .url = cmd.str("url"),
            .port = static_cast<int>(cmd.integer("port")),
            .portGiven = cmd.changed("port"),
            .slot = cmd.str("slot"),
            .slotGiven = cmd.changed("slot"),
            .logFile = cmd.str("log-file"),
            .logFileGiven = cmd.changed("log-file"),
            .events = cmd.str("events"),
            .workflows = cmd.str("workflows"),
            .allowSenders = cmd.strings("allow-sender"),
            .onDispatch = cmd.str("on-dispatch"),
            .eventPipe = cmd.str("event-pipe"),
            .backend = cmd.str("backend"),
            .piBinary = cmd.str("pi-binary"),
            .piProvider = cmd.str("pi-provider"),
            .piModel = cmd.str("pi-model"),
            .piCwd = cmd.str("pi-cwd"),
            .matrixHomeserver = cmd.str("matrix-homeserver"),
        };
        return runWakeup(config);
      });

  // One-shot: a single relay request, with no listener and nothing to deregister on exit.
  auto& reg = agent.add("register", "Register a wakeup URL with the relay (one-shot)");
  addRegistrationFlags(reg);
  reg.longHelp("Register a wakeup URL with the relay without running a listener.\n\n"
               "One of --issue or --branch is required; --url names the wakeup URL.")
      .run(relayCommand("POST", "register", "registered"));

  auto& dereg = agent.add("deregister", "Deregister a wakeup URL from the relay (one-shot)");
  addRegistrationFlags(dereg);
  dereg.longHelp("Remove a wakeup URL from the relay; give the same values as when registering.")
      .run(relayCommand("DELETE", "deregister", "deregistered"));

  // Takes no flags; everything comes from the current worktree.
  agent.add("slot-info", "Print the slot name and wakeup listener port for the current worktree")
      .longHelp("Print the slot name and wakeup listener port, as shell assignments.\n\n"
                "Run it at the start of a session to learn the slot's identity:\n"
                "  eval \"$(tolvo agent slot-info)\"\n"
                "  curl http://127.0.0.1:$port/pending")
      .run(runSlotInfo);

  auto& done = agent.add("done", "Signal the dispatcher that this slot has finished its assigned work");
  done.stringFlag("slot", "", "Slot name (default: auto-detected)");
  done.stringFlag("dispatcher-url", defaults::kDispatcherURL, "Dispatcher base URL");
  done.longHelp("Tell the dispatcher that this slot has finished its assigned work, which makes the "
                "slot available for the next assignment.")
      .run(runDone);

  // "<pr>" in the name is usage text; the argument count is enforced by exactArgs(1) further down.
  auto& opened = agent.add("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  opened.stringFlag("slot", "", "Slot name (default: auto-detected)");
  opened.stringFlag("dispatcher-url", defaults::kDispatcherURL, "Dispatcher base URL");
  opened.longHelp("Tell the dispatcher which pull request this slot just opened (with tea or "
                  "tolvo pr create), so that later /claude comments on that pull request come back "
                  "to this slot rather than to any free slot.")
      .args(cli::exactArgs(1))
      .run(runOpenedPR);
}

}  // namespace tolvo::agent
