/*
 * Registers the matrix-send, matrix-read and matrix-rooms commands, plus the matrix group with its
 * provision subcommand. The run functions here check flags and arguments and take a token from
 * agent::resolveMatrixToken. They then hand the homeserver flag, the token and the room to the
 * messaging functions, which write to the command's output stream. provision runs
 * runMatrixProvision. Errors are returned to the caller and never printed here.
 */
#include "matrix/commands.h"

#include <cerrno>
#include <istream>
#include <iterator>

#include "agent/credentials.h"
#include "base/defaults.h"
#include "matrix/messaging.h"
#include "matrix/provision.h"

namespace tolvo::matrix {
namespace {

// Appended to the long help of the three messaging commands, but not to provision's.
constexpr const char* kTokenSources =
    "The access token is taken from, in this order:\n"
    "  1. the MATRIX_TOKEN environment variable\n"
    "  2. the current slot's matrix_token in ~/.config/tolvo/credentials.json\n"
    "     (written by 'tolvo matrix provision --save')\n"
    "  3. the MATRIX_BOT_TOKEN environment variable (legacy)";

// All of standard input, byte for byte.
Result<std::string> readStdin(std::istream& in) {
  // errno is cleared first so that a value left by earlier code is not reported as the cause of a
  // failed read.
  errno = 0;
  // Reads to the end of input with no translation, so a final newline stays in the message.
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only badbit counts as failure; reaching the end of input is the normal way out. When errno is
  // still 0, a plain "read /dev/stdin failed" is wrapped instead.
  if (in.bad()) {
    return failWrap("reading stdin",
                    errno != 0 ? osError("read /dev/stdin", errno) : Error("read /dev/stdin failed"));
  }
  return data;
}

Status runMatrixSend(cli::Command& cmd, const cli::Args& args) {
  const bool fromStdin = cmd.boolean("stdin");
  std::string text = cmd.str("body");
  // The check looks at the text, so --stdin with an empty --body passes.
  if (fromStdin && !text.empty()) return fail("--body and --stdin are mutually exclusive");
  if (fromStdin) {
    auto input = readStdin(cmd.in());
    // The read error keeps its "reading stdin: " wording.
    if (!input) return std::unexpected(input.error());
    text = std::move(*input);
  }
  // Checked before looking for a token: a missing body is the caller's mistake either way.
  if (text.empty()) return fail("message body is empty; use --body or --stdin");
  auto token = agent::resolveMatrixToken();
  if (!token) return std::unexpected(token.error());
  // args[0] exists because of exactArgs(1). The homeserver flag is passed as typed, and its
  // trailing slashes are trimmed where the URLs are built.
  return matrixSendMessage(cmd.out(), cmd.str("homeserver"), *token, args[0], text);
}

// Reading needs no body, so the token is the first thing checked, and a missing token ends the
// command before any request.
Status runMatrixRead(cli::Command& cmd, const cli::Args& args) {
  auto token = agent::resolveMatrixToken();
  if (!token) return std::unexpected(token.error());
  // --limit goes to the server unchecked, so zero or a negative count is sent as it is.
  return matrixGetMessages(cmd.out(), cmd.str("homeserver"), *token, args[0], cmd.integer("limit"));
}

Status runMatrixRooms(cli::Command& cmd, const cli::Args&) {
  auto token = agent::resolveMatrixToken();
  if (!token) return std::unexpected(token.error());
  return matrixListRoomsTo(cmd.out(), cmd.str("homeserver"), *token);
}

}  // namespace

// The three messaging commands hang directly off the root. provision sits under a matrix group
// that has no run of its own.
void addCommands(cli::Command& root) {
  auto& send = root.add("matrix-send <room-id>", "Send a message to a Matrix room");
  send.stringFlag("homeserver", defaults::kMatrixHomeserverURL, "Matrix homeserver base URL");
  send.stringFlag("body", "", "message body text");
  send.boolFlag("stdin", false, "read message body from stdin");
  // Wrapping the first literal in std::string lets + append kTokenSources; two char pointers could
  // not be added.
  send.longHelp(std::string(
                    "Send one text message (m.text) to a Matrix room and print the new event's ID.\n\n"
                    "The room is an internal room ID of the form !roomid:server or a room alias of\n"
                    "the form #alias:server. The message is given with --body or read whole from\n"
                    "standard input with --stdin (sent unchanged, final newline included).\n\n") +
                kTokenSources)
      .example("  tolvo matrix-send '!abc123:kobu.dev' --body 'Build finished'\n"
               "  cat report.md | tolvo matrix-send '!abc123:kobu.dev' --stdin")
      .args(cli::exactArgs(1))
      .run(runMatrixSend);

  auto& read = root.add("matrix-read <room-id>", "Read recent messages from a Matrix room");
  read.stringFlag("homeserver", defaults::kMatrixHomeserverURL, "Matrix homeserver base URL");
  read.intFlag("limit", 50, "number of messages to fetch");
  read.longHelp(std::string(
                    "Fetch the most recent events of a Matrix room and print its text messages in\n"
                    "chronological order (oldest first), one per line as\n"
                    "\"[HH:MM:SS] @sender:server: body\" in local time. Membership changes, state\n"
                    "events and other event types are left out.\n\n"
                    "The room is an internal room ID (!roomid:server) or a room alias (#alias:server).\n\n") +
                kTokenSources)
      .example("  tolvo matrix-read '!abc123:kobu.dev'\n"
               "  tolvo matrix-read '!abc123:kobu.dev' --limit 100")
      .args(cli::exactArgs(1))
      .run(runMatrixRead);

  auto& rooms = root.add("matrix-rooms", "List Matrix rooms the bot has joined");
  rooms.stringFlag("homeserver", defaults::kMatrixHomeserverURL, "Matrix homeserver base URL");
  rooms.longHelp(std::string(
                     "List the rooms the current Matrix identity has joined, one room ID per line,\n"
                     "followed by the room's name where one is set.\n\n") +
                 kTokenSources)
      .example("  tolvo matrix-rooms\n"
               "  tolvo matrix-rooms --homeserver https://matrix.example.org")
      .args(cli::noArgs())
      .run(runMatrixRooms);

  auto& group = root.add("matrix", "Manage Matrix resources (users, tokens, etc.)");
  auto& provision = group.add("provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  provision.stringFlag("namespace", "matrix", "Kubernetes namespace where the MAS pod runs");
  // Unlike the messaging commands, provision's --homeserver is a server name used to build Matrix
  // IDs, and it has its own default.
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
  provision.longHelp(
      "Create one Matrix account per named slot through mas-cli in the Matrix Authentication\n"
      "Service pod (kubectl exec) and issue a new compatibility access token for each.\n\n"
      "Usernames:\n"
      "  with --operator:     <agent>-<operator>-<N>   (tolvo-slot-3 -> claude-ops-3)\n"
      "  without --operator:  <slot>-bot               (legacy)\n\n"
      "--dispatcher also provisions <agent>-<operator>-dispatcher, stored under the credentials\n"
      "key tolvo-dispatcher, where 'tolvo dispatcher run' finds it on its own.\n\n"
      "Accounts that already exist are left untouched and only get a new token. With --save the\n"
      "tokens and Matrix IDs are merged into ~/.config/tolvo/credentials.json, so that matrix-send,\n"
      "matrix-read, dispatcher run and the other commands find them.\n\n"
      "Needs kubectl access with exec permission in the Matrix namespace.");
  provision.example(
      "  tolvo matrix provision --operator ops --slot tolvo-slot-1 --slot tolvo-slot-2 \\\n"
      "      --slot tolvo-slot-3 --slot tolvo-slot-4 --dispatcher --save\n"
      "  tolvo matrix provision --operator ops --slot tolvo-slot-1 --format json");
  // The run function comes from matrix/provision.h; this file only declares its flags and help.
  provision.run(runMatrixProvision);
}

}  // namespace tolvo::matrix
