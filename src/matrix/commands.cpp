#include "matrix/commands.h"

#include "base/defaults.h"

namespace tolvo::matrix {

void addCommands(cli::Command& root) {
  auto& send = root.add("matrix-send <room-id>", "Send a message to a Matrix room");
  send.stringFlag("homeserver", defaults::kMatrixHomeserverURL, "Matrix homeserver base URL");
  send.stringFlag("body", "", "message body text");
  send.boolFlag("stdin", false, "read message body from stdin");
  send.args(cli::exactArgs(1)).run(cli::notImplemented);

  auto& read = root.add("matrix-read <room-id>", "Read recent messages from a Matrix room");
  read.stringFlag("homeserver", defaults::kMatrixHomeserverURL, "Matrix homeserver base URL");
  read.intFlag("limit", 50, "number of messages to fetch");
  read.args(cli::exactArgs(1)).run(cli::notImplemented);

  auto& rooms = root.add("matrix-rooms", "List Matrix rooms the bot has joined");
  rooms.stringFlag("homeserver", defaults::kMatrixHomeserverURL, "Matrix homeserver base URL");
  rooms.args(cli::noArgs()).run(cli::notImplemented);

  auto& group = root.add("matrix", "Manage Matrix resources (users, tokens, etc.)");
  auto& provision = group.add("provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  provision.stringFlag("namespace", "matrix", "Kubernetes namespace where the MAS pod runs");
  provision.stringFlag("homeserver", defaults::kMatrixServerName,
                       "Matrix homeserver domain (used to construct MXIDs)");
  provision.stringArrayFlag("slot", "Slot name to provision (repeatable, e.g. tolvo-slot-1)");
  provision.stringFlag("agent", "claude", "Agent model prefix for usernames (e.g. claude, qwen)");
  provision.stringFlag("operator", "", "Operator name for usernames: <agent>-<operator>-<N>");
  provision.boolFlag("dispatcher", false,
                     "Also provision a dispatcher Matrix account (<agent>-<operator>-dispatcher), "
                     "saved as tolvo-dispatcher");
  provision.stringFlag("format", "table", "Output format: table, json");
  provision.boolFlag("save", false, "Save tokens to ~/.config/tolvo/credentials.json");
  provision.run(cli::notImplemented);
}

}  // namespace tolvo::matrix
