// `tolvo webapp new`: writes a new Go/React web app and its Kubernetes environment into the
// monorepo from the templates built into the program.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/defaults.h"
#include "base/error.h"
#include "tools/webapp/templates.h"
#include "tools/webapp/text_template.h"

namespace tolvo::webapp {

// The monorepo the scaffold writes into. The templates spell some of these out too (the Go
// import of embedserve, the image owner, the API server, the experimental templates package);
// the scaffold tests hold the two in step.
inline constexpr const char* kModulePath = "forgejo.kobu.dev/kobu/monorepo";
inline constexpr const char* kImageRegistry = "forgejo.kobu.dev/kobu";
inline constexpr const char* kBaseDomain = defaults::kBaseDomain;
inline constexpr const char* kExperimentalUserDir = "experimental/users/kobu";
inline constexpr const char* kClusterAPIServer = "https://kube.kobu.dev:6443";

// What every template is filled from; the field names are the templates' placeholders.
// Directories are relative to the workspace root and use "/".
struct webappParams {
  std::string Name;
  std::string BazelName;   // Name with "-" as "_"
  std::string ImportPath;  // Go import path of the backend
  std::string AppDir;
  std::string K8sDir;
  std::string Hostname;
  std::string Namespace;
  std::string ImageRepo;
  bool IsExperimental = false;
  bool WithOIDC = false;

  TemplateData templateData() const;
};

// One file to write: the template's path inside templates/ and the output path relative to the
// workspace root.
struct tmplSpec {
  std::string tmpl;
  std::string out;
};

// "invalid name ..." unless the name is a lower-case letter followed by lower-case letters,
// digits and hyphens.
Status validateWebappName(std::string_view name);
// An explicit --hostname goes unescaped into jsonnet and the Gateway; only a DNS name (optionally
// a "*." wildcard) is taken, so a stray quote cannot break or inject into the generated files.
Status validateWebappHostname(std::string_view hostname);

webappParams buildWebappParams(const std::string& name, const std::string& hostname,
                               bool experimental, bool oidc);
// The eleven files in writing order.
std::vector<tmplSpec> webappFileSpecs(const webappParams& params);

// Renders "templates/" + tmplPath from the tree into outPath, creating its directory. The output
// file must not exist yet: it is created exclusively, never overwritten.
Status renderWebappFile(const TemplateTree& tree, const std::string& tmplPath,
                        const std::string& outPath, const webappParams& params);

// The whole command: checks the name (and hostname), finds the workspace root
// ($BUILD_WORKSPACE_DIRECTORY, else the working directory), refuses to start when any output file
// already exists, writes the files with a "  wrote <path>" line each and prints the next steps.
Status runWebappNew(const std::string& name, const std::string& hostname, bool experimental,
                    bool oidc, std::ostream& out, const TemplateTree& tree = embeddedTemplates());

void printWebappNextSteps(std::ostream& out, const webappParams& params);

}  // namespace tolvo::webapp
