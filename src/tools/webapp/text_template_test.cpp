/*
 * Tests the parser and renderer through one helper that turns a parse or execute failure into text
 * naming the stage, so successes and failures are checked with the same string comparison. Each
 * case's input is streamed with a failure.
 */
#include "tools/webapp/text_template.h"

#include <gtest/gtest.h>

namespace tolvo::webapp {
namespace {

// Odd holds template syntax and markup characters to show values are neither escaped nor expanded
// again; Empty and Off exercise false conditions.
const TemplateData kData = {
    {"Name", std::string("my-app")},
    {"Odd", std::string("<a & 'b'> \"c\" {{.Name}}")},
    {"Empty", std::string()},
    {"On", true},
    {"Off", false},
};

// The "parse error: " or "execute error: " prefix shows which stage failed.
std::string render(std::string_view text) {
  auto t = TextTemplate::parse("t", text);
  if (!t) return "parse error: " + t.error().message();
  auto out = t->execute(kData);
  if (!out) return "execute error: " + out.error().message();
  return *out;
}

TEST(TextTemplate, Renders) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain {text} }} {", "plain {text} }} {"},
      {"app {{.Name}}, again {{ .Name }}.", "app my-app, again my-app."},
      // Values go in as they are: no escaping, and no second round of expansion.
      {"[{{.Odd}}]", "[<a & 'b'> \"c\" {{.Name}}]"},
      {"{{.On}}/{{.Off}}", "true/false"},
      {"a{{if .On}}b{{end}}c{{if .Off}}d{{end}}e", "abce"},
      {"{{if .Empty}}x{{end}}{{if .Name}}y{{end}}", "y"},
      {"{{if .On}}{{if .Off}}x{{end}}y{{end}}", "y"},
      // "{{- " removes every blank before the action, newlines included, and only before it.
      {"a \n\t\r\n {{- .Name}} \n", "amy-app \n"},
      {"list [\n{{- if .On}}\n  one,\n{{- end}}\n  two,\n]", "list [\n  one,\n  two,\n]"},
      {"list [\n{{- if .Off}}\n  one,\n{{- end}}\n  two,\n]", "list [\n  two,\n]"},
      // Without a blank after it the dash is not a trim marker.
      {"a {{.Name}}", "a my-app"},
      {"", ""},
  };
  // In the last two trim cases the dash before both if and end removes the newline before each, so
  // a false block leaves no blank line behind.
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

// The two execute errors parse fine because field names are only checked against data when
// rendering.
TEST(TextTemplate, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a\nb {{.Name", "parse error: template: t:2: unclosed action"},
      {"x\n{{end}}", "parse error: template: t:2: unexpected {{end}}"},
      {"\n\n{{if .On}}\n{{if .Off}}{{end}}", "parse error: template: t:3: {{if .On}} has no {{end}}"},
      {"{{range .Items}}{{end}}", "parse error: template: t:1: unsupported action {{range .Items}}"},
      {"{{.Name -}}", "parse error: template: t:1: unsupported action {{.Name -}}"},
      {"{{-.Name}}", "parse error: template: t:1: unsupported action {{-.Name}}"},
      {"{{.A.B}}", "parse error: template: t:1: unsupported action {{.A.B}}"},
      {"{{if .On extra}}{{end}}", "parse error: template: t:1: unsupported action {{if .On extra}}"},
      {"{{/* note */}}", "parse error: template: t:1: unsupported action {{/* note */}}"},
      // Line numbers count newlines inside earlier actions too.
      {"{{ .Name\n}}\n{{.Missing}}", "execute error: template: t:3: can't evaluate field Missing"},
      {"{{if .Nope}}x{{end}}", "execute error: template: t:1: can't evaluate field Nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tolvo::webapp
