#include "tools/commands.h"

#include "tools/keycloak.h"
#include "tools/logs.h"
#include "tools/secret.h"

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
  logs.longHelp(
      "Query the in-cluster Loki instance for pod logs.\n\n"
      "Builds a LogQL stream selector from the label flags (--namespace, --pod, --container) and\n"
      "prints matching lines in chronological order as \"[pod][container] line\".");
  logs.example(
      "  tolvo logs --namespace agents\n"
      "  tolvo logs --namespace agents --pod kube-slot-.* --since 30m\n"
      "  tolvo logs --namespace forgejo --container forgejo --grep error\n"
      "  tolvo logs --namespace agents --pod kube-slot-1 --limit 200\n"
      "  tolvo logs --namespace agents --follow\n"
      "  tolvo logs -n agents -f --grep \"WAKEUP\"");
  logs.run(logsCommand());
}

void addSecretCommands(cli::Command& root) {
  auto& secret = root.add("secret", "Manage secrets in experimental namespaces (no SOPS required)");
  auto& generate = secret.add("generate <namespace>/<name>",
                              "Generate a k8s Secret with random values in an experimental namespace");
  generate.stringArrayFlag("key", "key name to generate (repeatable, required)");
  generate.longHelp(
      "Generate a Kubernetes Secret whose values are cryptographically random (32 bytes,\n"
      "base64url) and print a jsonnet snippet that wires the keys into a container's env.\n\n"
      "The namespace must begin with \"experimental-\": that is the convention for secrets that do\n"
      "not go through SOPS and git. The Secret is applied with kubectl apply, so running the\n"
      "command again is an idempotent create-or-update.");
  generate.example("  tolvo secret generate experimental-myapp/db-creds --key password --key api-key");
  generate.required("key").args(cli::exactArgs(1)).run(secretGenerateCommand());
  auto& grant = secret.add("grant <namespace>/<name>",
                           "Set secret key values from interactive input in an experimental namespace");
  grant.stringArrayFlag("key", "key name to set (repeatable, required)");
  grant.longHelp(
      "Create or update a Kubernetes Secret with operator-provided values.\n\n"
      "The namespace must begin with \"experimental-\". Values are read interactively from\n"
      "standard input, one line per key, so they never appear in the shell history.");
  grant.example("  tolvo secret grant experimental-myapp/oauth --key client-id --key client-secret");
  grant.required("key").args(cli::exactArgs(1)).run(secretGrantCommand());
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
  add.longHelp(
      "Create a Keycloak user with the given email address so that it can log in via Google SSO.\n"
      "The user is created with emailVerified=true and no password: it authenticates only\n"
      "through Google.\n\n"
      "kcadm.sh runs inside the Keycloak pod through kubectl exec, so no local credentials or\n"
      "port forwarding are needed.");
  add.example(
      "  tolvo keycloak add-user --email jane.doe@gmail.com\n"
      "  tolvo keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe");
  add.run(keycloakAddUserCommand());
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
