#include "tools/commands.h"

#include "base/defaults.h"

namespace tolvo::tools {

namespace {

void addArtifactCommands(cli::Command& root) {
  auto& artifact = root.add("artifact", "Manage agent artifacts stored in velum");
  auto& save = artifact.add("save", "Save an artifact (reads content from stdin)");
  save.stringFlag("title", "", "Artifact title (required)");
  save.stringFlag("type", "note", "Artifact type: note, code, analysis, plan, data");
  save.stringFlag("tags", "", "Comma-separated tags");
  save.stringFlag("slot", "", "Slot name (default: $TOLVO_SLOT or $SLOT_NAME)");
  save.stringFlag("session", "", "Session ID (default: $CLAUDE_SESSION_ID)");
  save.stringFlag("velum-mount", "/velum", "Path to velum FUSE mount");
  save.required("title").run(cli::notImplemented);
}

void addSearchCommands(cli::Command& root) {
  auto& search = root.add("search <query>", "Search cluster content via Typesense");
  search.stringFlag("host", defaults::kTypesenseHost, "Typesense host:port (overridden by TYPESENSE_URL)");
  search.intFlag("per-page", 10, "results per collection");
  search.boolFlag("forgejo", false, "search Forgejo issues/PRs only");
  search.boolFlag("jellyfin", false, "search Jellyfin media only");
  search.boolFlag("abs", false, "search AudiobookShelf only");
  search.args(cli::exactArgs(1)).run(cli::notImplemented);

  auto& code = root.add("codesearch", "Search code via Sourcebot");
  code.persistentStringFlag("host", defaults::kSourcebotHost, "Sourcebot hostname");
  code.add("repos", "List repositories indexed by Sourcebot").args(cli::noArgs()).run(cli::notImplemented);
  auto& codeSearch = code.add("search <query>", "Search code across indexed repositories");
  codeSearch.intFlag("matches", 5, "max matching chunks per file");
  codeSearch.intFlag("context", 0, "lines of context around each match");
  codeSearch.intFlag("files", 10, "max number of files to return");
  codeSearch.boolFlag("stats", false, "print search statistics (match count, duration, exhaustiveness)");
  codeSearch.args(cli::exactArgs(1)).run(cli::notImplemented);
}

void addLogsCommand(cli::Command& root) {
  auto& logs = root.add("logs", "Query Loki for pod logs");
  logs.stringFlag("namespace", "", "Kubernetes namespace");
  logs.stringFlag("pod", "", "Pod name or regex (e.g. kube-slot-.*)");
  logs.stringFlag("container", "", "Container name");
  logs.stringFlag("since", "15m", "How far back to fetch logs (e.g. 15m, 1h, 2h30m)");
  logs.intFlag("limit", 100, "Maximum number of log lines to return");
  logs.stringFlag("grep", "", "Regex filter applied to log lines");
  logs.boolFlag("follow", false, "Stream new log lines every 2s until Ctrl-C");
  logs.stringFlag("loki-url", defaults::kLokiURL, "Loki base URL");
  logs.shorthand("namespace", "n").shorthand("pod", "p").shorthand("container", "c").shorthand("follow", "f");
  logs.run(cli::notImplemented);
}

void addSecretCommands(cli::Command& root) {
  auto& secret = root.add("secret", "Manage secrets in experimental namespaces (no SOPS required)");
  auto& generate = secret.add("generate <namespace>/<name>",
                              "Generate a k8s Secret with random values in an experimental namespace");
  generate.stringArrayFlag("key", "key name to generate (repeatable, required)");
  generate.required("key").args(cli::exactArgs(1)).run(cli::notImplemented);
  auto& grant = secret.add("grant <namespace>/<name>",
                           "Set secret key values from interactive input in an experimental namespace");
  grant.stringArrayFlag("key", "key name to set (repeatable, required)");
  grant.required("key").args(cli::exactArgs(1)).run(cli::notImplemented);
}

void addKeycloakCommands(cli::Command& root) {
  auto& keycloak = root.add("keycloak", "Keycloak administration utilities");
  auto& add = keycloak.add("add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  add.stringFlag("email", "", "Google account email address (required)");
  add.stringFlag("first-name", "", "First name (optional)");
  add.stringFlag("last-name", "", "Last name (optional)");
  add.stringFlag("realm", "kube", "Keycloak realm to add the user to");
  add.stringFlag("namespace", "authentication", "Kubernetes namespace of the Keycloak pod");
  add.stringFlag("workload", "statefulset/keycloak", "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  add.run(cli::notImplemented);
}

}  // namespace

void addCommands(cli::Command& root) {
  addArtifactCommands(root);
  addSearchCommands(root);
  addLogsCommand(root);
  addSecretCommands(root);
  addKeycloakCommands(root);
}

}  // namespace tolvo::tools
