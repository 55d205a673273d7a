/*
 * Scaffolds a new web app from in-memory templates keyed "templates/<path>". runWebappNew
 * validates the name and the optional hostname, then takes the workspace root from
 * BUILD_WORKSPACE_DIRECTORY or the working directory. It derives directories, namespace, import
 * path and image from the name and the experimental flag, and maps each template to an output
 * path. If any output already exists it refuses; otherwise it renders and exclusively creates each
 * file, then prints the next steps.
 */
#include "tools/webapp/scaffold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <fmt/core.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"

namespace tolvo::webapp {
namespace {

// Plain ASCII ranges, so the result does not depend on locale.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// For example "a/b/c" gives "a/b", "c" gives ".", and "/c" gives "/".
std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the file (0666 less the umask) only if it does not exist and writes all of data.
Status createExclusive(const std::string& path, std::string_view data, const std::string& outPath) {
  // O_EXCL makes the open fail if the path exists, even as a symlink, so a file that appeared
  // after the earlier existence check is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failWrap("creating " + outPath, osError("open " + path, errno));
  Status st;
  // write may take fewer bytes than asked, so the loop keeps going until data is empty. It retries
  // on EINTR and stops at the first other error.
  while (st && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = failWrap("rendering " + outPath, osError("write " + path, errno));
    else data.remove_prefix(static_cast<size_t>(n));
  }
  // A close error is reported only when writing succeeded, so the first error is the one kept.
  if (::close(fd) != 0 && st) st = failWrap("rendering " + outPath, osError("close " + path, errno));
  return st;
}

}  // namespace

// The keys are the names the templates use; IsExperimental and WithOIDC are passed as booleans.
TemplateData webappParams::templateData() const {
  return {
      {"Name", Name},           {"BazelName", BazelName}, {"ImportPath", ImportPath},
      {"AppDir", AppDir},       {"K8sDir", K8sDir},       {"Hostname", Hostname},
      {"Namespace", Namespace}, {"ImageRepo", ImageRepo}, {"IsExperimental", IsExperimental},
      {"WithOIDC", WithOIDC},
  };
}

Status validateWebappName(std::string_view name) {
  // "my-app1" passes; "1app", "My-app" and "my_app" fail. A trailing hyphen is not rejected here.
  const bool ok = !name.empty() && isLower(name[0]) &&
                  std::all_of(name.begin(), name.end(),
                              [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
  if (ok) return {};
  return failf("invalid name {}: must be lowercase letters, digits, and hyphens, starting with a "
               "letter (no underscores)",
               base::quote(name));
}

Status validateWebappHostname(std::string_view hostname) {
  std::string_view rest = hostname;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  // The 253-character limit counts the whole hostname, including any "*." prefix. Each label must
  // be 1 to 63 characters, with no hyphen at either end.
  bool ok = !rest.empty() && hostname.size() <= 253;
  for (const std::string& label : base::split(rest, ".")) {
    ok = ok && !label.empty() && label.size() <= 63 && label.front() != '-' &&
         label.back() != '-' &&
         std::all_of(label.begin(), label.end(),
                     [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
  }
  if (ok) return {};
  return failf("invalid hostname {}: must be a DNS name of lowercase letters, digits, hyphens and "
               "dots",
               base::quote(hostname));
}

webappParams buildWebappParams(const std::string& name, const std::string& hostname,
                               bool experimental, bool oidc) {
  // For example, "my-app" with experimental set gives BazelName my_app, Namespace
  // experimental-my-app, and AppDir kExperimentalUserDir + "/my-app".
  webappParams p;
  p.Name = name;
  p.BazelName = name;
  std::replace(p.BazelName.begin(), p.BazelName.end(), '-', '_');
  if (experimental) {
    p.AppDir = std::string(kExperimentalUserDir) + "/" + name;
    p.K8sDir = std::string(kExperimentalUserDir) + "/k8s/configs/environments/" + name;
    p.Namespace = "experimental-" + name;
  } else {
    p.AppDir = "tools/" + name;
    p.K8sDir = "k8s/configs/environments/" + name;
    p.Namespace = name;
  }
  p.ImportPath = std::string(kModulePath) + "/" + p.AppDir + "/backend";
  p.Hostname = hostname.empty() ? name + "." + kBaseDomain : hostname;
  p.ImageRepo = std::string(kImageRegistry) + "/" + name;
  p.IsExperimental = experimental;
  p.WithOIDC = oidc;
  return p;
}

std::vector<tmplSpec> webappFileSpecs(const webappParams& p) {
  const std::string app = p.AppDir, k8s = p.K8sDir;
  // Output paths are relative to the workspace root. The experimental flag picks a different
  // template for main.jsonnet and for the k8s BUILD file.
  return {
      {"backend/main.go.tmpl", app + "/backend/main.go"},
      {"backend/BUILD.bazel.tmpl", app + "/backend/BUILD.bazel"},
      {"backend/main_test.go.tmpl", app + "/backend/main_test.go"},
      {"frontend/BUILD.bazel.tmpl", app + "/frontend/BUILD.bazel"},
      {"frontend/src/index.html.tmpl", app + "/frontend/src/index.html"},
      {"frontend/src/index.tsx.tmpl", app + "/frontend/src/index.tsx"},
      {"frontend/src/App.tsx.tmpl", app + "/frontend/src/App.tsx"},
      {"frontend/src/style.css.tmpl", app + "/frontend/src/style.css"},
      {"k8s/spec.json.tmpl", k8s + "/spec.json"},
      {p.IsExperimental ? "k8s/main_experimental.jsonnet.tmpl" : "k8s/main.jsonnet.tmpl",
       k8s + "/main.jsonnet"},
      {p.IsExperimental ? "k8s/BUILD_experimental.bazel.tmpl" : "k8s/BUILD.bazel.tmpl",
       k8s + "/BUILD.bazel"},
  };
}

Status renderWebappFile(const TemplateTree& tree, const std::string& tmplPath,
                        const std::string& outPath, const webappParams& params) {
  auto it = tree.find("templates/" + tmplPath);
  if (it == tree.end()) {
    // A missing template is reported as an ENOENT open error, the same as a missing file.
    return failWrap("reading template " + tmplPath,
                    osError("open templates/" + tmplPath, ENOENT));
  }
  auto tmpl = TextTemplate::parse(tmplPath, it->second);
  if (!tmpl) return failWrap("parsing template " + tmplPath, tmpl.error());
  // Rendered in memory before anything is created, so a template that fails to execute leaves
  // no empty file behind.
  auto text = tmpl->execute(params.templateData());
  if (!text) return failWrap("rendering " + outPath, text.error());
  const std::string dir = parentDir(outPath);
  // Directories are created before the file, and they stay in place if the file cannot be created.
  if (auto st = base::makeDirs(dir, 0755); !st) return failWrap("mkdir " + dir, st.error());
  return createExclusive(outPath, *text, outPath);
}

Status runWebappNew(const std::string& name, const std::string& hostname, bool experimental,
                    bool oidc, std::ostream& out, const TemplateTree& tree) {
  // Both checks run before the root is looked up or anything on disk is touched.
  if (auto st = validateWebappName(name); !st) return st;
  if (!hostname.empty()) {
    if (auto st = validateWebappHostname(hostname); !st) return st;
  }
  std::string root = base::getEnv("BUILD_WORKSPACE_DIRECTORY");
  if (root.empty()) {
    auto wd = base::workingDir();
    if (!wd) return failWrap("getting working directory", wd.error());
    root = *wd;
  }
  const webappParams params = buildWebappParams(name, hostname, experimental, oidc);
  const std::vector<tmplSpec> specs = webappFileSpecs(params);

  // The scaffold is for a name not yet in use: rather than overwrite someone's work, or stop
  // half-way through, refuse before writing anything.
  for (const tmplSpec& spec : specs) {
    struct stat st;
    // lstat, so a dangling symlink also counts as existing.
    if (::lstat((root + "/" + spec.out).c_str(), &st) == 0) {
      return failf("{} already exists; webapp new never overwrites files (remove it or choose "
                   "another name)",
                   spec.out);
    }
  }

  // Renders in spec order and stops at the first failure; files already written stay in place.
  for (const tmplSpec& spec : specs) {
    if (auto st = renderWebappFile(tree, spec.tmpl, root + "/" + spec.out, params); !st) return st;
    out << "  wrote " << spec.out << "\n";
  }
  printWebappNextSteps(out, params);
  return {};
}

void printWebappNextSteps(std::ostream& out, const webappParams& p) {
  // The last component of K8sDir, so ".../environments/my-app" gives the target name "my-app".
  const std::string envTarget = p.K8sDir.substr(p.K8sDir.rfind('/') + 1);
  out << fmt::format("\nScaffolded {} in {}/\n\n", base::quote(p.Name), p.AppDir);
  out << "Next steps:\n"
      << "  1. Update BUILD deps:\n"
      << "       bazel run //:gazelle\n";
  out << fmt::format("  2. Build the app:\n       bazel build //{}/...\n", p.AppDir);
  out << fmt::format("  3. Verify the k8s env renders:\n       bazel run //{}:{}.show\n", p.K8sDir,
                     envTarget);
  if (p.IsExperimental) {
    out << fmt::format(
        "  4. Push image (agent slot convention):\n       bazel run --config=agent //{}/backend:push\n",
        p.AppDir);
  } else {
    out << fmt::format("  4. Push image:\n       bazel run //{}/backend:push\n", p.AppDir);
  }
  out << fmt::format("  5. Apply to cluster:\n       bazel run //{}:{}.apply\n", p.K8sDir,
                     envTarget);
  if (p.IsExperimental) {
    out << "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
        << "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n";
  }
  out << "\nDelete the scaffold before committing if this was just an end-to-end test.\n";
}

}  // namespace tolvo::webapp
