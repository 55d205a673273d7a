/*
 * Builds the tool part of the tolvo command tree: addCommands attaches the artifact, search,
 * codesearch, logs, secret and keycloak groups to a root cli::Command. Each helper declares flags
 * with defaults, help text and examples, then binds a run callback that reads the parsed flags
 * back by name and hands them to a run function from the tool headers. The names given to
 * stringFlag, intFlag and boolFlag must match the names the callbacks read with cmd.str,
 * cmd.integer and cmd.boolean, including those read inside logsCommand and keycloakAddUserCommand.
 * Nothing runs here; callbacks fire only when arguments are dispatched into the tree.
 */
#include "tools/commands.h"

#include "base/defaults.h"
#include "base/http_client.h"
#include "tools/artifact.h"
#include "tools/keycloak.h"
#include "tools/logs.h"
#include "tools/search.h"
#include "tools/secret.h"

namespace tolvo::tools {

namespace {

// The callback forwards only a failure from runArtifactSave; the returned id is not used here, and
// success becomes an empty Status.
void addArtifactCommands(cli::Command& root) {
  auto& artifact = root.add("artifact", "Manage agent artifacts stored in velum");
  auto& save = artifact.add("save", "Save an artifact (reads content from stdin)");
  save.longHelp(
      "Save an artifact (a note, plan, analysis...) read from standard input.\n\n"
      "The artifact becomes a row of the artifacts table in the shared PostgreSQL database,\n"
      "written through the velum FUSE mount (default /velum, or --velum-mount); the table is\n"
      "created when it is missing. The artifact browser reads the same database and will show\n"
      "it. Prints the new artifact's id.");
  save.example(
      "  echo \"Dispatcher drops events when the queue is full\" | \\\n"
      "    tolvo artifact save --title \"Queue overflow finding\" --type analysis\n"
      "  cat plan.md | tolvo artifact save --title \"Matrix rollout plan\" --type plan --tags matrix,rollout");
  // The empty default is paired with required("title") below, which marks the flag as mandatory.
  save.stringFlag("title", "", "Artifact title (required)");
  save.stringFlag("type", "note", "Artifact type: note, code, analysis, plan, data");
  save.stringFlag("tags", "", "Comma-separated tags");
  save.stringFlag("slot", "", "Slot name (default: $TOLVO_SLOT or $SLOT_NAME)");
  save.stringFlag("session", "", "Session ID (default: $CLAUDE_SESSION_ID)");
  save.stringFlag("velum-mount", "/velum", "Path to velum FUSE mount");
  save.required("title").run([](cli::Command& cmd, const cli::Args&) -> Status {
    // Aggregate initialization is positional, so this order must match the fields of
    // artifactSaveOptions; all six are strings, so a swapped pair would still compile.
    artifactSaveOptions options{cmd.str("title"), cmd.str("type"),    cmd.str("tags"),
                                cmd.str("slot"),  cmd.str("session"), cmd.str("velum-mount")};
    auto id = runArtifactSave(options, cmd.in(), cmd.out());
    if (!id) return std::unexpected(id.error());
    return {};
  });
}

// Each callback builds a temporary HttpClient with kSearchTimeout for that one call, so no client
// is shared between runs.
void addSearchCommands(cli::Command& root) {
  auto& search = root.add("search <query>", "Search cluster content via Typesense");
  search.longHelp(
      "Search the content other services index in the cluster's Typesense instance: Forgejo\n"
      "issues and pull requests, Jellyfin media and AudiobookShelf items. The hits of each\n"
      "collection are printed under their own heading; a collection that fails is reported as a\n"
      "warning and the others are still searched.\n\n"
      "All three collections are searched unless --forgejo, --jellyfin or --abs restrict the\n"
      "search to the ones given.\n\n"
      "The API key comes from TYPESENSE_API_KEY or the file ~/.config/tolvo/typesense-token.\n"
      "Typesense is reached at TYPESENSE_URL (a full URL) when it is set, else at\n"
      "http://<--host>.");
  search.example(
      "  tolvo search \"wakeup listener\"                 # all collections\n"
      "  tolvo search --forgejo \"dispatcher queue\"      # Forgejo issues and pull requests\n"
      "  tolvo search --jellyfin \"blade runner\"         # Jellyfin media\n"
      "  tolvo search --abs \"le guin\" --per-page 5      # AudiobookShelf");
  search.stringFlag("host", defaults::kTypesenseHost, "Typesense host:port (overridden by TYPESENSE_URL)");
  search.intFlag("per-page", 10, "results per collection");
  search.boolFlag("forgejo", false, "search Forgejo issues/PRs only");
  search.boolFlag("jellyfin", false, "search Jellyfin media only");
  search.boolFlag("abs", false, "search AudiobookShelf only");
  // exactArgs(1) is what makes args[0] valid below; a query of several words must reach the
  // command as one quoted argument.
  search.args(cli::exactArgs(1)).run([](cli::Command& cmd, const cli::Args& args) -> Status {
    // Positional again: host, per-page, then the forgejo, jellyfin and abs booleans, in that
    // order; swapping two booleans would compile and silently search the wrong collection.
    searchOptions options{cmd.str("host"), cmd.integer("per-page"), cmd.boolean("forgejo"),
                          cmd.boolean("jellyfin"), cmd.boolean("abs")};
    // cmd.err() is passed because a failing collection is reported as a warning while the others
    // are still searched.
    return runSearch(base::HttpClient(kSearchTimeout), options, args[0], cmd.out(), cmd.err());
  });

  auto& code = root.add("codesearch", "Search code via Sourcebot");
  // Declared as persistent on the parent, so both repos and search read the same cmd.str("host").
  code.persistentStringFlag("host", defaults::kSourcebotHost, "Sourcebot hostname");
  code.add("repos", "List repositories indexed by Sourcebot")
      .args(cli::noArgs())
      .run([](cli::Command& cmd, const cli::Args&) -> Status {
        return runCodesearchRepos(base::HttpClient(kSearchTimeout), cmd.str("host"), cmd.out());
      });
  auto& codeSearch = code.add("search <query>", "Search code across indexed repositories");
  codeSearch.longHelp(
      "Search code across the repositories Sourcebot indexes and print the matching files with\n"
      "their matching lines. The API key comes from SOURCEBOT_TOKEN or the file\n"
      "~/.config/tolvo/sourcebot-token.\n\n"
      "The query goes to the server unchanged, in Zoekt's query syntax:\n"
      "  literal text      matches anywhere, case-insensitive unless the query has case:yes\n"
      "  \"quoted phrase\"   matches the words together, blanks included\n"
      "  regex             an RE2 regular expression, e.g. func\\s+\\w+Handler\n"
      "  f:<pattern>       only files whose path matches the pattern\n"
      "  lang:<language>   only files in that language\n"
      "  sym:<name>        symbol definitions with that name, exact or as a prefix\n"
      "  repo:<pattern>    only repositories whose name matches the pattern\n"
      "  a b, a AND b      both terms; a OR b either one\n"
      "  -term, -(a OR b)  excludes files matching the term or the group");
  codeSearch.example(
      "  tolvo codesearch search resolveForgejoToken               # literal text\n"
      "  tolvo codesearch search 'case:yes Dispatcher'             # case-sensitive\n"
      "  tolvo codesearch search '\"slot is busy\"'                  # a phrase\n"
      "  tolvo codesearch search 'func \\w+Handler\\('               # a regular expression\n"
      "  tolvo codesearch search 'f:_test\\.go$ relayCall'          # in test files only\n"
      "  tolvo codesearch search 'lang:go ListenAndServe'          # Go files only\n"
      "  tolvo codesearch search 'sym:tryDrain'                    # symbol definitions\n"
      "  tolvo codesearch search 'repo:monorepo wakeup'            # one repository\n"
      "  tolvo codesearch search 'matrix AND sync'                 # both terms\n"
      "  tolvo codesearch search 'loki OR prometheus'              # either term\n"
      "  tolvo codesearch search 'kubectl -f:_test'                # excluding test files\n"
      "  tolvo codesearch search 'token -(f:vendor OR lang:yaml)'  # excluding a group\n"
      "  tolvo codesearch search relayCall --matches 10            # more chunks per file\n"
      "  tolvo codesearch search relayCall --files 50              # more files\n"
      "  tolvo codesearch search relayCall --context 3             # three lines around each match\n"
      "  tolvo codesearch search relayCall --stats                 # counts, duration, exhaustiveness");
  codeSearch.intFlag("matches", 5, "max matching chunks per file");
  codeSearch.intFlag("context", 0, "lines of context around each match");
  codeSearch.intFlag("files", 10, "max number of files to return");
  codeSearch.boolFlag("stats", false, "print search statistics (match count, duration, exhaustiveness)");
  codeSearch.args(cli::exactArgs(1)).run([](cli::Command& cmd, const cli::Args& args) -> Status {
    // The query and then matches, context and files, positionally; the three integers would swap
    // without a compile error.
    sourcebotSearchRequest request{args[0], cmd.integer("matches"), cmd.integer("context"),
                                   cmd.integer("files")};
    // --stats is not part of the request; it only decides what is printed, so it travels
    // separately.
    return runCodesearchSearch(base::HttpClient(kSearchTimeout), cmd.str("host"), request,
                               cmd.boolean("stats"), cmd.out());
  });
}

// The callback comes from logsCommand, whose runLogs reads namespace, pod, container, grep, since,
// limit, follow and loki-url by exactly these names.
void addLogsCommand(cli::Command& root) {
  auto& logs = root.add("logs", "Query Loki for pod logs");
  // All three label flags default to empty, and buildLogQuery fails unless at least one of them is
  // set.
  logs.stringFlag("namespace", "", "Kubernetes namespace");
  // A value containing any of .*+?[](){}|^$ becomes a regex matcher: kube-slot-.* gives
  // pod=~"kube-slot-.*", while kube-slot-1 gives the exact pod="kube-slot-1".
  logs.stringFlag("pod", "", "Pod name or regex (e.g. kube-slot-.*)");
  logs.stringFlag("container", "", "Container name");
  // parseSinceDuration reads this; the first window runs from now minus the duration up to now,
  // and a value it cannot read fails the command before any request.
  logs.stringFlag("since", "15m", "How far back to fetch logs (e.g. 15m, 1h, 2h30m)");
  logs.intFlag("limit", 100, "Maximum number of log lines to return");
  // Used twice: sent to Loki as a |~ line filter, and matched again locally with RE2 against each
  // line including its [pod][container] prefix; a pattern RE2 rejects fails the command first.
  logs.stringFlag("grep", "", "Regex filter applied to log lines");
  // With --follow an empty first window prints nothing rather than "No logs found.", and polling
  // goes on until a signal or the stop token ends it.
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
  // Repeatable, so each --key adds one name to the list; required("key") below marks at least one
  // as mandatory.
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

// --email has no required() call; runKeycloakAddUser itself returns "--email is required" before
// any kubectl call.
void addKeycloakCommands(cli::Command& root) {
  auto& keycloak = root.add("keycloak", "Keycloak administration utilities");
  auto& add = keycloak.add("add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  add.stringFlag("email", "", "Google account email address (required)");
  add.stringFlag("first-name", "", "First name (optional)");
  add.stringFlag("last-name", "", "Last name (optional)");
  // These flag defaults, not the member initializers of KeycloakUser and KeycloakTarget, decide
  // what the command uses, because the callback fills every field from a flag.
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

// Tests build a fresh root, call this, then replace one run callback, so the flags declared here
// are the ones they parse.
void addCommands(cli::Command& root) {
  addArtifactCommands(root);
  addSearchCommands(root);
  addLogsCommand(root);
  addSecretCommands(root);
  addKeycloakCommands(root);
}

}  // namespace tolvo::tools
