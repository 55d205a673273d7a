// The scaffold's template files, compiled into the program at build time (templates.cmake turns
// src/tools/webapp/templates/ into a generated source), so the scaffold works from any directory
// and from a bare binary.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tolvo::webapp {

// File text by path inside the tree, e.g. "templates/backend/main.go.tmpl".
using TemplateTree = std::map<std::string, std::string, std::less<>>;

// The tree built into the program.
const TemplateTree& embeddedTemplates();

}  // namespace tolvo::webapp
