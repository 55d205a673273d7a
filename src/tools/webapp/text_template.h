// The scaffold's template language, and nothing more of it than the templates use:
//   {{.Field}}                  the field's value, inserted as it is (no escaping);
//   {{if .Field}} ... {{end}}   the enclosed text only when the field is true (a string: not empty);
//   {{- ...}}                   a "-" and a blank right after the braces also remove all white
//                               space (newlines included) before the action.
// Anything else between braces is a parse error, so a template that needs more fails loudly
// instead of being copied half-understood.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvo::webapp {

using TemplateValue = std::variant<std::string, bool>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

class TextTemplate {
 public:
  // `name` appears in error texts: "template: k8s/BUILD.bazel.tmpl:12: unexpected {{end}}".
  static Result<TextTemplate> parse(std::string name, std::string_view text);

  // Fails on a field the data does not have.
  Result<std::string> execute(const TemplateData& data) const;

  struct Node {
    enum class Kind { Text, Field, If };
    Kind kind = Kind::Text;
    std::string text;  // Text: the text; Field and If: the field name
    int line = 0;      // where the action starts, for error texts
    std::vector<Node> body;  // If: the enclosed nodes
  };

 private:
  TextTemplate(std::string name, std::vector<Node> nodes)
      : name_(std::move(name)), nodes_(std::move(nodes)) {}
  Status executeNodes(const std::vector<Node>& nodes, const TemplateData& data,
                      std::string& out) const;

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace tolvo::webapp
