/*
 * Tests `webapp new` end to end. Each TEST_F runs the command through a fresh CLI root into a
 * temporary workspace named by BUILD_WORKSPACE_DIRECTORY, then checks the printed "wrote" lines,
 * the exact set of files on disk and key parts of the rendered templates. Separate tests call
 * buildWebappParams and the name and hostname validators directly. elevenFiles gives the expected
 * paths in writing order, and filesBelow lists what really exists. bracketProblem and htmlProblem
 * give a structural check that needs no external tools. Tests that compare two scaffolds make a
 * second TempDir with a nested ScopedEnv, so root_ keeps the first output and the two can be
 * diffed file by file.
 */
#include "tools/webapp/scaffold.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "cli/command.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "tools/webapp/commands.h"

namespace tolvo::webapp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;

struct Outcome {
  // True only when cli::execute returned a value; the error text is then read from err, not from
  // the result.
  bool ok = false;
  std::string out, err;
};

// A new root command is built on every call, so each run starts from its own command tree with the
// webapp commands registered under it and an empty stdin.
Outcome runTolvo(const cli::Args& args) {
  cli::Command root("tolvo", "test root");
  addCommands(root);
  std::ostringstream out, err;
  std::istringstream in;
  Outcome r;
  r.ok = cli::execute(root, args, out, err, in).has_value();
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Every regular file below dir, relative to it.
std::vector<std::string> filesBelow(const fs::path& dir) {
  // Only regular files are listed, so directories that exist but hold no file never appear in the
  // result.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  }
  // The recursive iterator yields entries in no fixed order, so the list is sorted; callers
  // compare it with a sorted copy of the expected paths.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> elevenFiles(const std::string& app, const std::string& k8s) {
  // This is the order the scaffold writes in, matching its "wrote" lines: eight files under the
  // app directory, then three under the k8s directory. StopsAtTheFailingFile relies on index.tsx
  // being sixth.
  return {app + "/backend/main.go",          app + "/backend/BUILD.bazel",
          app + "/backend/main_test.go",     app + "/frontend/BUILD.bazel",
          app + "/frontend/src/index.html",  app + "/frontend/src/index.tsx",
          app + "/frontend/src/App.tsx",     app + "/frontend/src/style.css",
          k8s + "/spec.json",                k8s + "/main.jsonnet",
          k8s + "/BUILD.bazel"};
}

std::string wroteLines(const std::vector<std::string>& files) {
  std::string s;
  // Two leading spaces and a trailing newline per file, exactly as runWebappNew prints its
  // progress.
  for (const auto& f : files) s += "  wrote " + f + "\n";
  return s;
}

// "" when (), [] and {} pair up outside string literals and comments, else what went wrong.
// Knows "..." '...' `...` strings with backslash escapes, // and /* */ comments and, with
// hashComments, # comments: enough for Go, TypeScript, CSS, jsonnet and Starlark.
std::string bracketProblem(std::string_view text, bool hashComments) {
  // Stack of brackets still open; each closer must match its last character.
  std::string open;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // For a quote, j scans to the matching quote. A backslash skips the next character. Backtick
    // strings may span lines, but "..." and '...' stop at a newline, which leaves them
    // unterminated.
    if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c && (c == '`' || text[j] != '\n')) {
        // A trailing backslash can step j past the end; the check below then reports an
        // unterminated string rather than reading out of range.
        j += text[j] == '\\' ? 2 : 1;
      }
      if (j >= text.size() || text[j] != c) return "unterminated string at offset " + std::to_string(i);
      // i lands on the closing quote, and the loop's ++i steps past it.
      i = j;
    } else if ((c == '#' && hashComments) || text.substr(i, 2) == "//") {
      // With no newline after the comment, find gives npos and min clamps i to the end, which ends
      // the loop.
      i = std::min(text.find('\n', i), text.size());
    } else if (text.substr(i, 2) == "/*") {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return "unterminated comment";
      i = end + 1;
    } else if (c == '(' || c == '[' || c == '{') {
      open += c;
    } else if (c == ')' || c == ']' || c == '}') {
      const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || open.back() != want) {
        return std::string("unexpected '") + c + "' at offset " + std::to_string(i);
      }
      open.pop_back();
    }
  }
  // Reports the whole remaining stack with the innermost bracket last, for example "unclosed
  // '({'".
  return open.empty() ? "" : "unclosed '" + open + "'";
}

// "" when every HTML element is closed in order (void elements need no closing tag).
std::string htmlProblem(std::string_view html) {
  // Names of elements opened and not yet closed, innermost last.
  std::vector<std::string> stack;
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    const size_t end = html.find('>', i);
    if (end == std::string_view::npos) return "unterminated tag";
    std::string_view tag = html.substr(i + 1, end - i - 1);
    // Tags beginning with '!', such as the DOCTYPE, are neither pushed nor popped.
    if (tag.starts_with("!")) continue;
    const bool closing = tag.starts_with("/");
    if (closing) tag.remove_prefix(1);
    // The name ends at the first space, newline or '/'. So `<div id="root">` gives "div", and
    // `<meta charset="UTF-8" />` gives "meta".
    const std::string name(tag.substr(0, tag.find_first_of(" \n/")));
    // meta and link are the only void elements known here. Both are skipped whether they are
    // written with or without "/>".
    if (name == "meta" || name == "link") continue;
    if (!closing) {
      stack.push_back(name);
    } else if (stack.empty() || stack.back() != name) {
      return "unexpected </" + name + ">";
    } else {
      stack.pop_back();
    }
  }
  // Only the innermost unclosed element is named.
  return stack.empty() ? "" : "unclosed <" + stack.back() + ">";
}

bool toolWorks(const std::vector<std::string>& argv) {
  // Used as a probe: true only when the process could be started and exited successfully, so a
  // missing tool simply reads as false.
  auto r = base::runProcess({.argv = argv});
  return r && r->success();
}

// Each test gets a fresh temporary workspace. root_ is declared before env_, so it exists when
// env_ reads root_.str(). It is also destroyed only after env_ has restored the variable.
class Scaffold : public ::testing::Test {
 protected:
  TempDir root_;
  ScopedEnv env_{{"BUILD_WORKSPACE_DIRECTORY", root_.str()}};

  // Reads a path relative to this test's workspace root.
  std::string read(const std::string& rel) const { return root_.read(rel); }
};

TEST(WebappParams, FromNameAndFlags) {
  // Standard layout: the app goes under tools/, the environment under k8s/configs/environments/,
  // the namespace is the name, and the hostname is the name under kBaseDomain.
  webappParams p = buildWebappParams("my-app", "", false, false);
  EXPECT_EQ(p.Name, "my-app");
  // Only hyphens change: "my-app" becomes "my_app".
  EXPECT_EQ(p.BazelName, "my_app");
  EXPECT_EQ(p.AppDir, "tools/my-app");
  EXPECT_EQ(p.K8sDir, "k8s/configs/environments/my-app");
  EXPECT_EQ(p.ImportPath, std::string(kModulePath) + "/tools/my-app/backend");
  EXPECT_EQ(p.Hostname, std::string("my-app.") + kBaseDomain);
  EXPECT_EQ(p.Namespace, "my-app");
  EXPECT_EQ(p.ImageRepo, std::string(kImageRegistry) + "/my-app");
  EXPECT_FALSE(p.IsExperimental);
  EXPECT_FALSE(p.WithOIDC);

  const std::string exp = kExperimentalUserDir;
  // Experimental moves both directories under kExperimentalUserDir and prefixes the namespace with
  // "experimental-". The image repository is still the registry plus the bare name, and an
  // explicit hostname is used exactly as given.
  p = buildWebappParams("a-b-c", "x.example.org", true, true);
  EXPECT_EQ(p.BazelName, "a_b_c");
  EXPECT_EQ(p.AppDir, exp + "/a-b-c");
  EXPECT_EQ(p.K8sDir, exp + "/k8s/configs/environments/a-b-c");
  EXPECT_EQ(p.ImportPath, std::string(kModulePath) + "/" + exp + "/a-b-c/backend");
  EXPECT_EQ(p.Hostname, "x.example.org");
  EXPECT_EQ(p.Namespace, "experimental-a-b-c");
  EXPECT_EQ(p.ImageRepo, std::string(kImageRegistry) + "/a-b-c");
  EXPECT_TRUE(p.IsExperimental);
  EXPECT_TRUE(p.WithOIDC);
}

TEST(WebappParams, NameAndHostnameRules) {
  // "app-" is a valid name, so a trailing hyphen passes the name rule even though the hostname
  // rule rejects "a-.b".
  for (std::string good : {"a", "app-", "my-app", "x1-2-y"}) {
    EXPECT_TRUE(validateWebappName(good)) << good;
  }
  // Empty input, upper case, an underscore, a leading digit or hyphen, a space, a dot and
  // non-ASCII letters all fail with the same message, which includes the quoted name.
  for (std::string bad : {"", "My-App", "my_app", "1app", "-app", "my app", "app.x", "ünï"}) {
    auto st = validateWebappName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "invalid name " + base::quote(bad) +
                  ": must be lowercase letters, digits, and hyphens, starting with a letter "
                  "(no underscores)");
  }
  // A single label such as "a" is accepted, and so is one "*." wildcard prefix before a full name.
  for (std::string good : {"app.kobu.dev", "a", "*.apps.example.org", "x-1.y2"}) {
    EXPECT_TRUE(validateWebappHostname(good)) << good;
  }
  // The std::vector wrapper is needed because the last element is a std::string and the rest are
  // literals, so a bare braced list could not deduce one type. The cases cover a quote, upper
  // case, an empty label, labels starting or ending with a hyphen, a trailing dot, a bare
  // wildcard, a space and a 64-character label.
  for (std::string bad : std::vector<std::string>{"x'; evil", "App.example.org", "a..b", "-a.b", "a-.b", "a.b.", "*.",
                          "a b", std::string(64, 'a') + ".org"}) {
    EXPECT_FALSE(validateWebappHostname(bad)) << bad;
  }
}

TEST_F(Scaffold, StandardLayout) {
  Outcome r = runTolvo({"webapp", "new", "my-app"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  const auto files = elevenFiles("tools/my-app", "k8s/configs/environments/my-app");
  // Stdout is pinned exactly: the eleven "wrote" lines, one blank line, the summary, five numbered
  // steps and the closing reminder. The targets named in the steps are checked to exist in the
  // files below.
  EXPECT_EQ(r.out, wroteLines(files) +
                       "\nScaffolded \"my-app\" in tools/my-app/\n\n"
                       "Next steps:\n"
                       "  1. Update BUILD deps:\n"
                       "       bazel run //:gazelle\n"
                       "  2. Build the app:\n"
                       "       bazel build //tools/my-app/...\n"
                       "  3. Verify the k8s env renders:\n"
                       "       bazel run //k8s/configs/environments/my-app:my-app.show\n"
                       "  4. Push image:\n"
                       "       bazel run //tools/my-app/backend:push\n"
                       "  5. Apply to cluster:\n"
                       "       bazel run //k8s/configs/environments/my-app:my-app.apply\n"
                       "\nDelete the scaffold before committing if this was just an end-to-end "
                       "test.\n");
  auto sorted = files;
  std::sort(sorted.begin(), sorted.end());
  // Exactly the eleven files and nothing else were created.
  EXPECT_EQ(filesBelow(root_.path()), sorted);

  // Bazel targets and the environment target the next steps name.
  const std::string backend = read("tools/my-app/backend/BUILD.bazel");
  // Library, binary and test target names come from BazelName, so "my-app" yields my_app_lib,
  // my_app and my_app_test.
  for (std::string target : {"bundle_tar", "my_app_lib", "my_app", "my_app_test", "image"}) {
    EXPECT_THAT(backend, HasSubstr("name = \"" + target + "\",")) << target;
  }
  EXPECT_THAT(backend, HasSubstr("importpath = \"" + std::string(kModulePath) +
                                 "/tools/my-app/backend\","));
  EXPECT_THAT(backend, HasSubstr("\"//tools/my-app/frontend:bundle.js\","));
  EXPECT_THAT(backend, HasSubstr("repository = \"" + std::string(kImageRegistry) + "/my-app\","));
  EXPECT_THAT(read("tools/my-app/frontend/BUILD.bazel"),
              HasSubstr("default_visibility = [\"//tools/my-app:__subpackages__\"]"));
  EXPECT_THAT(read("k8s/configs/environments/my-app/BUILD.bazel"),
              HasSubstr("tanka_environment(\n    name = \"my-app\",\n"));

  // The Go program imports embedserve from our own module and names the app.
  const std::string mainGo = read("tools/my-app/backend/main.go");
  // The embedserve import is built from kModulePath, which is how this test keeps that template
  // line in step with the constant.
  EXPECT_THAT(mainGo, HasSubstr("\"" + std::string(kModulePath) + "/tools/webapp/embedserve\""));
  EXPECT_THAT(mainGo, HasSubstr("\"message\": \"hello from my-app\""));
  EXPECT_THAT(mainGo, HasSubstr("log.Printf(\"my-app listening on :%s\", port)"));
  EXPECT_THAT(read("tools/my-app/frontend/src/App.tsx"), HasSubstr("<h1>my-app</h1>"));

  // The image the standard environment deploys is the one the backend pushes.
  const std::string jsonnet = read("k8s/configs/environments/my-app/main.jsonnet");
  // The standard environment builds its image from a prefix, clusterConfig.baseDomain and a
  // literal suffix.
  const std::string lead = "image: 'forgejo.' + clusterConfig.baseDomain + '";
  const size_t at = jsonnet.find(lead);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + lead.size();
  // The literal runs from the end of lead to the next single quote. Joined with kBaseDomain and
  // the same prefix, it must equal kImageRegistry + "/my-app:latest". The test fails if the
  // registry constant and the template drift apart.
  EXPECT_EQ("forgejo." + std::string(kBaseDomain) + jsonnet.substr(from, jsonnet.find('\'', from) - from),
            std::string(kImageRegistry) + "/my-app:latest");
  EXPECT_THAT(jsonnet, HasSubstr("local namespace = 'my-app';\nlocal hostname = 'my-app." +
                                 std::string(kBaseDomain) + "';\n"));
}

TEST_F(Scaffold, ExperimentalLayoutIgnoresOIDC) {
  const std::string exp = kExperimentalUserDir;
  const auto files = elevenFiles(exp + "/my-app", exp + "/k8s/configs/environments/my-app");
  const std::string k8s = exp + "/k8s/configs/environments/my-app";
  // Unlike the standard output, step 4 adds --config=agent, and a note about slot namespaces
  // follows the steps.
  const std::string want =
      wroteLines(files) + "\nScaffolded \"my-app\" in " + exp + "/my-app/\n\n" +
      "Next steps:\n"
      "  1. Update BUILD deps:\n"
      "       bazel run //:gazelle\n"
      "  2. Build the app:\n"
      "       bazel build //" + exp + "/my-app/...\n"
      "  3. Verify the k8s env renders:\n"
      "       bazel run //" + k8s + ":my-app.show\n"
      "  4. Push image (agent slot convention):\n"
      "       bazel run --config=agent //" + exp + "/my-app/backend:push\n"
      "  5. Apply to cluster:\n"
      "       bazel run //" + k8s + ":my-app.apply\n"
      "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
      "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n"
      "\nDelete the scaffold before committing if this was just an end-to-end test.\n";

  // The flag comes before the positional name here and after it in the --oidc run below; both
  // orders are accepted.
  Outcome plain = runTolvo({"webapp", "new", "--experimental", "my-app"});
  ASSERT_TRUE(plain.ok) << plain.err;
  EXPECT_EQ(plain.out, want);
  auto sorted = files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(filesBelow(root_.path()), sorted);

  const std::string jsonnet = read(k8s + "/main.jsonnet");
  EXPECT_THAT(jsonnet, HasSubstr("local namespace = 'experimental-my-app';"));
  EXPECT_THAT(jsonnet, HasSubstr("kind: 'SubnamespaceAnchor',"));
  EXPECT_THAT(jsonnet, HasSubstr("namespace: 'experimental',"));
  // The experimental environment spells the full image literally instead of building it from
  // clusterConfig.baseDomain.
  EXPECT_THAT(jsonnet, HasSubstr("image: '" + std::string(kImageRegistry) + "/my-app:latest',"));
  // Instead of a Namespace, it anchors a subnamespace under 'experimental'.
  EXPECT_THAT(jsonnet, Not(HasSubstr("kind: 'Namespace'")));
  // The experimental templates package is listed as a dependency before the shared one.
  EXPECT_THAT(read(k8s + "/BUILD.bazel"),
              HasSubstr("\"//" + exp + "/k8s/configs/templates\",\n        \"//k8s/configs/templates\",\n"));
  auto spec = base::parseJSON(read(k8s + "/spec.json"));
  ASSERT_TRUE(spec) << spec.error().message();
  // spec.json must be valid JSON and carry the prefixed namespace.
  EXPECT_EQ((*spec)["spec"]["namespace"], "experimental-my-app");

  // --oidc has nothing to add to the experimental environment.
  TempDir other;
  // Points the workspace at a second directory until the end of the test, while root_ keeps the
  // first run's output for comparison.
  ScopedEnv env{{"BUILD_WORKSPACE_DIRECTORY", other.str()}};
  Outcome oidc = runTolvo({"webapp", "new", "my-app", "--experimental", "--oidc"});
  ASSERT_TRUE(oidc.ok) << oidc.err;
  EXPECT_EQ(oidc.out, want);
  // Byte-for-byte equal: read(f) reads root_, and other.read(f) reads the --oidc run.
  for (const auto& f : files) EXPECT_EQ(other.read(f), read(f)) << f;
}

TEST_F(Scaffold, OIDCAddsExactlyItsLines) {
  const std::string k8s = "k8s/configs/environments/my-app";
  // The plain run writes into root_; the --oidc run below writes into other.
  ASSERT_TRUE(runTolvo({"webapp", "new", "my-app"}).ok);
  const std::string plainJsonnet = read(k8s + "/main.jsonnet");
  const std::string plainBuild = read(k8s + "/BUILD.bazel");

  TempDir other;
  ScopedEnv env{{"BUILD_WORKSPACE_DIRECTORY", other.str()}};
  Outcome r = runTolvo({"webapp", "new", "my-app", "--oidc"});
  ASSERT_TRUE(r.ok) << r.err;
  const std::string jsonnet = other.read(k8s + "/main.jsonnet");
  const std::string build = other.read(k8s + "/BUILD.bazel");

  // Without OIDC: no trace of it, and no blank line where its blocks would be.
  for (const auto& f : elevenFiles("tools/my-app", k8s)) {
    std::string text = read(f);
    // Lower-casing makes the search catch "OIDC", "Oidc" and any other spelling.
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    EXPECT_THAT(text, Not(HasSubstr("oidc"))) << f;
    EXPECT_THAT(text, Not(HasSubstr("secrets"))) << f;
  }
  // With OIDC off, exactly one blank line separates the imports from "local namespace". The object
  // also closes right after the route, so the conditional blocks leave no stray blank lines.
  EXPECT_THAT(plainJsonnet, HasSubstr("envoy-gateway.libsonnet';\n\nlocal namespace"));
  EXPECT_THAT(plainJsonnet, HasSubstr("    servicePort: port,\n  }),\n}\n"));
  EXPECT_THAT(plainBuild, HasSubstr("    deps = [\n        \"//k8s/configs/templates\",\n    ],\n"));

  // With OIDC: the import, the secret, the policy and the secrets dependency, in place.
  EXPECT_THAT(jsonnet, HasSubstr("envoy-gateway.libsonnet';\n"
                                 "local networkSecrets = import "
                                 "'k8s/configs/environments/network/secrets.json';\n\n"
                                 "local namespace"));
  // With OIDC on, the secrets block follows the route after one blank line.
  EXPECT_THAT(jsonnet, HasSubstr("    servicePort: port,\n  }),\n\n  secrets: {\n"
                                 "    oidcKube: envoyGateway.OIDCSecret("));
  EXPECT_THAT(jsonnet, HasSubstr("clientSecret: networkSecrets.oauth2_kube_client_secret,"));
  // The secrets key uses BazelName ('my_app'), while the policy call takes Name ('my-app').
  EXPECT_THAT(jsonnet, HasSubstr("    'my_app': envoyGateway.KubeKobuSecurityPolicy(namespace, "
                                 "'my-app', hostname),\n  },\n}\n"));
  // The whole OIDC BUILD file is pinned, with the network secrets_lib dependency placed before the
  // templates package.
  EXPECT_EQ(build, "load(\"@rules_jsonnet//jsonnet:jsonnet.bzl\", \"jsonnet_to_json\")\n"
                   "load(\"//tools/k8s:tanka.bzl\", \"tanka_environment\")\n\n"
                   "jsonnet_to_json(\n"
                   "    name = \"main\",\n"
                   "    src = \"main.jsonnet\",\n"
                   "    outs = [\"main.json\"],\n"
                   "    visibility = [\"//visibility:public\"],\n"
                   "    deps = [\n"
                   "        \"//k8s/configs/environments/network:secrets_lib\",\n"
                   "        \"//k8s/configs/templates\",\n"
                   "    ],\n"
                   ")\n\n"
                   "tanka_environment(\n"
                   "    name = \"my-app\",\n"
                   "    main = \":main\",\n"
                   "    spec = \"spec.json\",\n"
                   ")\n");
  // Everything else is the same with or without the flag.
  for (const auto& f : elevenFiles("tools/my-app", k8s)) {
    // Only main.jsonnet and the k8s BUILD.bazel may differ between the two runs.
    if (!f.ends_with("main.jsonnet") && f != k8s + "/BUILD.bazel") {
      EXPECT_EQ(other.read(f), read(f)) << f;
    }
  }
}

TEST_F(Scaffold, FilesAreWellFormed) {
  // Both runs share one workspace, so 22 files are checked: standard with OIDC and an explicit
  // hostname, and experimental without OIDC.
  ASSERT_TRUE(runTolvo({"webapp", "new", "my-app", "--oidc", "--hostname", "dash.example.org"}).ok);
  ASSERT_TRUE(runTolvo({"webapp", "new", "exp-app", "--experimental"}).ok);
  const std::string exp = kExperimentalUserDir;
  std::vector<std::string> all = elevenFiles("tools/my-app", "k8s/configs/environments/my-app");
  for (const auto& f : elevenFiles(exp + "/exp-app", exp + "/k8s/configs/environments/exp-app")) {
    all.push_back(f);
  }

  // A self-test of the checker: with "f(a[1)]", the ')' at offset 5 meets an open '['.
  EXPECT_EQ(bracketProblem("f(a[1)]", false), "unexpected ')' at offset 5");  // the checker checks
  for (const auto& f : all) {
    const std::string text = read(f);
    SCOPED_TRACE(f);
    // Any "{{" or "}}" left over would mean a template action was not rendered.
    EXPECT_THAT(text, Not(HasSubstr("{{")));
    EXPECT_THAT(text, Not(HasSubstr("}}")));
    EXPECT_TRUE(text.ends_with("\n"));
    // Every file ends with a newline and never has two blank lines in a row.
    EXPECT_THAT(text, Not(HasSubstr("\n\n\n")));
    if (f.ends_with(".html")) {
      EXPECT_TRUE(text.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
      EXPECT_EQ(htmlProblem(text), "");
    } else {
      EXPECT_EQ(bracketProblem(text, f.ends_with(".bazel")), "");
    }
  }

  EXPECT_THAT(read("k8s/configs/environments/my-app/main.jsonnet"),
              HasSubstr("local hostname = 'dash.example.org';"));
  const std::string html = read("tools/my-app/frontend/src/index.html");
  for (std::string part : {"<meta charset=\"UTF-8\" />", "name=\"viewport\"", "<title>my-app</title>",
                           "href=\"bundle.css\"", "<div id=\"root\"></div>", "src=\"bundle.js\""}) {
    EXPECT_THAT(html, HasSubstr(part));
  }

  for (const std::string name : {"my-app", "exp-app"}) {
    // Standard environments live under k8s/configs/environments/, and experimental ones under the
    // same path inside kExperimentalUserDir.
    const std::string dir = name == "my-app" ? "k8s/configs/environments/" : exp + "/k8s/configs/environments/";
    auto spec = base::parseJSON(read(dir + name + "/spec.json"));
    ASSERT_TRUE(spec) << spec.error().message();
    // The parsed spec is pinned whole, including the API server from kClusterAPIServer.
    // metadata.name stays "environments/<name>" for experimental apps too; only spec.namespace
    // takes the prefix.
    EXPECT_EQ(base::toJSON(*spec),
              "{\"apiVersion\":\"tanka.dev/v1alpha1\",\"kind\":\"Environment\",\"metadata\":{"
              "\"name\":\"environments/" + name + "\",\"namespace\":\"environments/" + name +
              "/main.jsonnet\"},\"spec\":{\"apiServer\":\"" + kClusterAPIServer +
              "\",\"expectVersions\":{},\"injectLabels\":true,\"namespace\":\"" +
              (name == "my-app" ? name : "experimental-" + name) + "\",\"resourceDefaults\":{}}}");
  }
}

// Real tools, where the machine has them, go further than the bracket check.
TEST_F(Scaffold, ToolsAcceptTheFiles) {
  // The OIDC variant is used, so the extra jsonnet and BUILD lines are part of what the tools see.
  ASSERT_TRUE(runTolvo({"webapp", "new", "my-app", "--oidc"}).ok);
  bool ranOne = false;
  // Either probe succeeding counts as gofmt being available.
  if (toolWorks({"gofmt", "-h"}) || toolWorks({"gofmt", "-l", "/dev/null"})) {
    ranOne = true;
    // -l lists files whose formatting differs and -e reports all syntax errors, so success with
    // empty output means the Go files parse and are formatted.
    auto r = base::runProcess({.argv = {"gofmt", "-l", "-e", (root_.path() / "tools/my-app/backend").string()}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success()) << r->err;
    EXPECT_EQ(r->out, "");  // lists files whose formatting differs
  }
  // BUILD files are Starlark, whose syntax is a subset of Python's.
  if (toolWorks({"python3", "-c", "import ast"})) {
    ranOne = true;
    for (std::string f : {"tools/my-app/backend/BUILD.bazel", "tools/my-app/frontend/BUILD.bazel",
                          "k8s/configs/environments/my-app/BUILD.bazel"}) {
      // A Python syntax error in ast.parse makes python3 exit nonzero, which fails the check for
      // that file.
      auto r = base::runProcess({.argv = {"python3", "-c",
                                          "import ast, sys; ast.parse(open(sys.argv[1]).read())",
                                          (root_.path() / f).string()}});
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->success()) << f << ": " << r->err;
    }
  }
  // Skips only when neither tool ran; whatever did run still counts.
  if (!ranOne) GTEST_SKIP() << "neither gofmt nor python3 is installed";
}

TEST_F(Scaffold, NeverOverwrites) {
  // A file the user already has at one of the eleven output paths.
  root_.write("k8s/configs/environments/my-app/spec.json", "mine\n");
  Outcome r = runTolvo({"webapp", "new", "my-app"});
  EXPECT_FALSE(r.ok);
  // The pre-check refuses before any write, so no "wrote" line is printed and the user's file is
  // the only one in the tree.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: k8s/configs/environments/my-app/spec.json already exists; "
                               "webapp new never overwrites files (remove it or choose another "
                               "name)\n"));
  EXPECT_EQ(filesBelow(root_.path()),
            std::vector<std::string>{"k8s/configs/environments/my-app/spec.json"});
  EXPECT_EQ(read("k8s/configs/environments/my-app/spec.json"), "mine\n");

  // The file operation itself creates exclusively, whatever got there in between.
  const std::string out = root_.str() + "/k8s/configs/environments/my-app/spec.json";
  // Calling renderWebappFile on the same existing path shows that the exclusive create fails on
  // its own, so a file that appears after the pre-check is still never overwritten.
  auto st = renderWebappFile(embeddedTemplates(), "k8s/spec.json.tmpl", out,
                             buildWebappParams("my-app", "", false, false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "creating " + out + ": open " + out + ": file exists");
  EXPECT_EQ(read("k8s/configs/environments/my-app/spec.json"), "mine\n");
}

TEST_F(Scaffold, RefusesBadInputBeforeWriting) {
  // The err prefix is checked rather than the whole text, because more can follow the first line.
  // The argument-count errors come from the CLI layer.
  struct Case {
    cli::Args args;
    std::string err;
  } cases[] = {
      {{"webapp", "new", "My-App"}, "Error: invalid name \"My-App\": must be lowercase letters, "
                                    "digits, and hyphens, starting with a letter (no underscores)\n"},
      {{"webapp", "new", "ok", "--hostname", "x'y"},
       "Error: invalid hostname \"x'y\": must be a DNS name of lowercase letters, digits, "
       "hyphens and dots\n"},
      {{"webapp", "new"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"webapp", "new", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    Outcome r = runTolvo(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // None of the refused runs created any file.
  EXPECT_TRUE(filesBelow(root_.path()).empty());
}

class ScopedCwd {
 public:
  // fs::current_path throws on failure, so a ScopedCwd either changes the directory or is never
  // constructed; the destructor then returns to old_.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(Scaffold, WorkspaceRoot) {
  // Under `bazel run` the root is the workspace, not the directory the command started in.
  fs::create_directories(root_.path() / "some/sub");
  {
    // Starting inside a subdirectory must not change where the files go.
    ScopedCwd cwd(root_.path() / "some/sub");
    ASSERT_TRUE(runTolvo({"webapp", "new", "my-app"}).ok);
  }
  EXPECT_TRUE(fs::exists(root_.path() / "tools/my-app/backend/main.go"));
  EXPECT_FALSE(fs::exists(root_.path() / "some/sub/tools"));

  // Without it, the working directory.
  ScopedEnv unset{{"BUILD_WORKSPACE_DIRECTORY", ""}};
  // Setting the variable to "" makes the command fall back to the working directory.
  TempDir here;
  {
    ScopedCwd cwd(here.path());
    ASSERT_TRUE(runTolvo({"webapp", "new", "other"}).ok);
  }
  // All eleven files land in the working directory.
  EXPECT_EQ(filesBelow(here.path()).size(), 11u);
  EXPECT_TRUE(fs::exists(here.path() / "k8s/configs/environments/other/main.jsonnet"));

  // A working directory that was removed cannot be a root.
  TempDir gone;
  {
    ScopedCwd cwd(gone.path());
    // The process stays inside a directory that no longer exists. Getting the working directory
    // then fails, and the run stops before any file is written; ScopedCwd later returns to old_.
    fs::remove(gone.path());
    Outcome r = runTolvo({"webapp", "new", "x"});
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.err, HasSubstr("Error: getting working directory: getwd: no such file or directory\n"));
  }
}

TEST_F(Scaffold, StopsAtTheFailingFile) {
  TemplateTree broken = embeddedTemplates();
  // The embedded tree holds 13 entries, two more than the eleven files one run writes.
  ASSERT_EQ(broken.size(), 13u);
  // index.tsx is sixth in writing order, so the first five files are written and reported before
  // the run stops, and no next steps are printed.
  broken.erase("templates/frontend/src/index.tsx.tmpl");
  std::ostringstream out;
  auto st = runWebappNew("my-app", "", false, false, out, broken);
  ASSERT_FALSE(st);
  // The message gives the template path relative to templates/, while the inner open error shows
  // the full key.
  EXPECT_EQ(st.error().message(), "reading template frontend/src/index.tsx.tmpl: open "
                                  "templates/frontend/src/index.tsx.tmpl: no such file or directory");
  const auto files = elevenFiles("tools/my-app", "k8s/configs/environments/my-app");
  const std::vector<std::string> firstFive(files.begin(), files.begin() + 5);
  EXPECT_EQ(out.str(), wroteLines(firstFive));  // and no next steps
  auto sorted = firstFive;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(filesBelow(root_.path()), sorted);

  broken = embeddedTemplates();
  // main.go is the first file, and its template fails to parse, so nothing is printed or written
  // in other.
  broken["templates/backend/main.go.tmpl"] = "package main\n\n{{if .WithOIDC}}\n";
  TempDir other;
  ScopedEnv env{{"BUILD_WORKSPACE_DIRECTORY", other.str()}};
  // Clears the previous run's output.
  out.str("");
  st = runWebappNew("my-app", "", false, false, out, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "parsing template backend/main.go.tmpl: template: "
                                  "backend/main.go.tmpl:3: {{if .WithOIDC}} has no {{end}}");
  EXPECT_EQ(out.str(), "");

  // The template parses but asks for a field that params lacks, so rendering fails.
  broken["templates/backend/main.go.tmpl"] = "package {{.Package}}\n";
  st = runWebappNew("my-app", "", false, false, out, broken);
  ASSERT_FALSE(st);
  const std::string mainGo = other.str() + "/tools/my-app/backend/main.go";
  EXPECT_EQ(st.error().message(), "rendering " + mainGo + ": template: backend/main.go.tmpl:1: "
                                  "can't evaluate field Package");
  // The render fails before main.go is created, so a failed render leaves no empty or partial
  // main.go behind.
  EXPECT_FALSE(fs::exists(mainGo));  // rendered before the file is made

  // A file where a directory must go.
  other.write("tools/my-app", "not a directory");
  // A regular file sits where tools/my-app must be a directory. None of the eleven outputs exist,
  // so the pre-check passes, and the run then fails when it creates tools/my-app/backend.
  st = runWebappNew("my-app", "", false, false, out, embeddedTemplates());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("mkdir " + other.str() + "/tools/my-app/backend: "))
      << st.error().message();
}

}  // namespace
}  // namespace tolvo::webapp
