/*
 * Registers a "dispatcher" command group with "run" and "broadcast" subcommands on the CLI root.
 * Each subcommand declares its flags with defaults and usage text. Its run callback reads those
 * flags back by name and hands them to runDispatcher or runBroadcast, whose Status is the
 * command's result. The long help and example strings set here are what helpText and usageText
 * print for these commands.
 */
#include "dispatcher/commands.h"

#include "base/defaults.h"
#include "dispatcher/run.h"

namespace tolvo::dispatcher {

void addCommands(cli::Command& root) {
  // The short description given to add is what the parent's "Available Commands" list shows beside
  // the name.
  auto& group = root.add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");

  auto& run = group.add("run", "Start the dispatcher: register with the relay and route events to slots");
  // The repo, relay, Forgejo and homeserver defaults come from base/defaults.h rather than
  // literals in this file.
  run.stringFlag("repo", defaults::kRepo, "Forgejo repo in owner/name form");
  run.stringFlag("relay", defaults::kRelayURL, "Relay base URL");
  run.boolFlag("no-relay", false,
               "Skip relay registration entirely — no Forgejo events are received (Matrix-only "
               "dispatcher; use when another dispatcher instance owns Forgejo /claude routing)");
  // Only the usage text describes 'any' and 'bound'; the value is copied into RunConfig as a plain
  // string without any check here.
  run.stringFlag("matrix-room-routing", "any",
                 "How Matrix messages map to slots: 'any' dispatches to any free slot (legacy); "
                 "'bound' delivers only to the slot whose --slot-matrix-room matches the message's "
                 "room (busy slot: passed through to the running session; unbound room: dropped)");
  run.stringFlag("self-url", "",
                 "Override self URL sent to the relay (default: auto-detected LAN IP); use for "
                 "in-cluster deployments where the pod IP is not the routable address");
  run.intFlag("port", 18081, "Local port for the dispatcher HTTP server");
  // Array flags collect every repetition; the name=value pairs are passed on as raw strings and
  // are not split here.
  run.stringArrayFlag("slot", "Slot in name=URL form (repeatable)");
  run.stringArrayFlag("slot-token",
                      "Per-slot Forgejo token in name=token form (repeatable); overrides "
                      "--forgejo-token for that slot's ack comments");
  run.stringArrayFlag("slot-matrix-room",
                      "Per-slot default Matrix reply room in name=roomID form (repeatable); included "
                      "in Forgejo-originated dispatch payloads so the agent knows where to send "
                      "Matrix replies");
  run.stringFlag("forgejo-url", defaults::kForgejoURL, "Forgejo base URL");
  run.stringFlag("forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)");
  run.stringFlag("matrix-bot-token", "",
                 "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set "
                 "MATRIX_BOT_TOKEN)");
  // There are two separate Matrix tokens. The bot token is handed to dispatchMessage with every
  // dispatch message, while this one is for the dispatcher's own sync loop, per its text.
  run.stringFlag("matrix-sync-token", "",
                 "Matrix access token for the dispatcher's embedded sync loop (or set "
                 "MATRIX_SYNC_TOKEN); enables retiring the external matrix-bot");
  run.stringFlag("matrix-homeserver", defaults::kMatrixHomeserverURL,
                 "Matrix homeserver URL for the embedded sync loop");
  run.stringFlag("state-file", "/tmp/tolvo-dispatcher-state.json",
                 "Path to persist slot/queue state across restarts (empty string disables)");
  // longHelp and example return the command, so the calls chain. The example is printed verbatim
  // under "Examples:", hence its own two-space indent and backslash continuations.
  run.longHelp(
         "Start the dispatcher: a router without a language model that hands Forgejo /claude\n"
         "requests to agent slots.\n\n"
         "For each /claude comment it:\n"
         "  1. finds a free slot whose wakeup listener is reachable (the slot already working on\n"
         "     the issue, the slot that opened the pull request, or any free slot),\n"
         "  2. POSTs a dispatch message to that slot's /wakeup,\n"
         "  3. posts an acknowledgement comment on the issue.\n"
         "\"/claude stop\" signals the working slot to stop and marks it free. Requests that find no\n"
         "free slot wait in a queue.\n\n"
         "Slots are given as --slot name=http://127.0.0.1:PORT pairs.")
      .example("  tolvo dispatcher run \\\n"
               "    --slot tolvo-slot-1=http://127.0.0.1:19999 \\\n"
               "    --slot tolvo-slot-2=http://127.0.0.1:20000 \\\n"
               "    --forgejo-token $FORGEJO_TOKEN")
      .run([](cli::Command& cmd, const cli::Args&) -> Status {
        // Every key read here must match a declared flag name exactly; a misspelt string is not
        // caught by the compiler.
        RunConfig config{
            .repo = cmd.str("repo"),
            .relay = cmd.str("relay"),
            .matrixRoomRouting = cmd.str("matrix-room-routing"),
            .selfURL = cmd.str("self-url"),
            .noRelay = cmd.boolean("no-relay"),
            .port = static_cast<int>(cmd.integer("port")),
            .slots = cmd.strings("slot"),
            .slotTokens = cmd.strings("slot-token"),
            .slotMatrixRooms = cmd.strings("slot-matrix-room"),
            .forgejoURL = cmd.str("forgejo-url"),
            .forgejoToken = cmd.str("forgejo-token"),
            .matrixBotToken = cmd.str("matrix-bot-token"),
            .matrixSyncToken = cmd.str("matrix-sync-token"),
            .matrixHomeserver = cmd.str("matrix-homeserver"),
            .stateFile = cmd.str("state-file"),
        };
        return runDispatcher(config);
      });

  auto& broadcast = group.add("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher");
  // Defaults to 18081, the same as run's --port, so the two commands agree when neither flag is
  // given.
  broadcast.intFlag("dispatcher-port", 18081, "Local dispatcher port");
  broadcast.stringFlag("message", "", "Human-readable message to include in the broadcast");
  // The payload's event type defaults to "broadcast"; the example overrides it with
  // restart-listener.
  broadcast.stringFlag("event", "broadcast", "Event type to set in the broadcast payload");
  broadcast
      .longHelp("POST a message to the local dispatcher's /broadcast, which fans it out to every\n"
                "configured slot's /wakeup. Each slot prints a WAKEUP line that a watching session\n"
                "sees at once.")
      .example("  # ask every agent to restart its wakeup listener\n"
               "  tolvo dispatcher broadcast --event restart-listener \\\n"
               "    --message \"Please restart your wakeup listener\"")
      .run([](cli::Command& cmd, const cli::Args&) -> Status {
        return runBroadcast(static_cast<int>(cmd.integer("dispatcher-port")), cmd.str("event"),
                            cmd.str("message"), cmd.out());
      });
}

}  // namespace tolvo::dispatcher
